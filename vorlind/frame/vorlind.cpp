// Daemon frame: system log, stop signals, options, detaching, plugin manager
// and the run loop. The start-up order itself is in main.
#include "vorlind.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "module.h"

extern "C" {
vorlindState vorlindS;
pluginManagerState pluginManagerS;
const dbgOptions dbgInitOptions = {"VORLIND", "VORLIND_DBG_LEVELS"};
}

namespace {

constexpr char kSyslogIdent[] = "tamsyn";
constexpr char kMsgInvalidArg[] = "INVALID ARG: %s";
constexpr const char *kUsageLines[] = {
    "Usage: vorlind [-d] [-C conf-file]",
    "       -d: Do NOT fork into the background: run in debug mode.",
    "       -C: Specify configuration file.",
};
constexpr char kMsgConfigUnusable[] = "vorlind: configuration file %s: %s; every setting takes its default\n";
constexpr char kMsgConfigNotRegular[] = "not a regular file";
constexpr char kMsgPluginInit[] = "Initializing plugin manager";
constexpr uint32_t kPluginLevel = DBG_LVL_INFO;
// SIGHUP too: its default would end the daemon with snooping left enabled.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP};

// The profile falls back to the defaults without a word when it cannot read
// its file; say it here, while standard error still reaches the operator.
// Only stat for anything but a regular file: opening a FIFO would block.
void vorlindCheckConfigFile(const char *File)
{
    struct stat st;
    if (stat(File, &st) != 0) {
        fprintf(stderr, kMsgConfigUnusable, File, strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, kMsgConfigUnusable, File, kMsgConfigNotRegular);
        return;
    }
    FILE *f = fopen(File, "re");
    if (f == nullptr) {
        fprintf(stderr, kMsgConfigUnusable, File, strerror(errno));
        return;
    }
    fclose(f);
}

// Set by -s: this run asks the running daemon for its status and ends.
// Kept out of vorlindS, whose layout others read.
int statusRequested;

// Only asks the loop to stop; the shutdown runs after the loop has returned.
void vorlindStop(int)
{
    evloopAbort();
}

} // namespace

extern "C" void vorlindSyslogOpen(void)
{
    openlog(kSyslogIdent, LOG_CONS, LOG_DAEMON);
}

extern "C" void vorlindSyslogNotice(const char *Message)
{
    syslog(LOG_NOTICE, "%s", Message);
}

extern "C" void vorlindSyslogClose(void)
{
    closelog();
}

extern "C" void vorlindSignalsInstall(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = vorlindStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // interrupted system calls are not restarted
    for (int sig : kStopSignals)
        sigaction(sig, &sa, nullptr);
    // A shell client that goes away must not take the daemon with it.
    signal(SIGPIPE, SIG_IGN);
}

extern "C" void vorlindUsage(void)
{
    for (const char *line : kUsageLines)
        Dbgf(vorlindS.DbgModule, DBG_LVL_INFO, "%s", line);
    exit(1);
}

extern "C" void vorlindParseArgs(int Argc, char **Argv)
{
    vorlindS.Daemonize = 1;
    vorlindS.ConfigFile = nullptr;
    statusRequested = 0;
    for (int i = 1; i < Argc; i++) {
        if (strcmp(Argv[i], "-d") == 0) {
            vorlindS.Daemonize = 0;
        } else if (strcmp(Argv[i], "-s") == 0) {
            statusRequested = 1;
        } else if (strcmp(Argv[i], "-C") == 0) {
            if (i + 1 >= Argc)
                vorlindUsage();
            vorlindS.ConfigFile = Argv[++i];
        } else {
            Dbgf(vorlindS.DbgModule, DBG_LVL_ERR, kMsgInvalidArg, Argv[i]);
            vorlindUsage();
        }
    }
    if (vorlindS.ConfigFile != nullptr && !statusRequested)
        vorlindCheckConfigFile(vorlindS.ConfigFile);
}

extern "C" int vorlindStatusRequested(void)
{
    return statusRequested;
}

extern "C" void vorlindDaemonize(void)
{
    if (vorlindS.Daemonize != 1)
        return;
    if (daemon(0, 0) != 0) {
        perror("daemon");
        exit(1);
    }
}

extern "C" void pluginManagerInit(void)
{
    if (pluginManagerS.Initialised)
        return;
    pluginManagerS.Initialised = 1;
    pluginManagerS.DbgModule = dbgModuleFind("plugin");
    pluginManagerS.DbgModule->Level = kPluginLevel;
    Dbgf(pluginManagerS.DbgModule, DBG_LVL_INFO, kMsgPluginInit);
}

extern "C" void vorlindRunLoop(void)
{
    mdInit();
    evloopRunPrepare();
    while (!evloopIsAbort())
        evloopOnce();
}

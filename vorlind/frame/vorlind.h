// Daemon frame: options, stop signals, plugin manager and the run loop.
#pragma once

#include <stdint.h>

#include "tesselcommon.h"

extern "C" {

struct vorlindState {
    dbgModule *DbgModule;
    int32_t Daemonize;      // 1: detach into the background, 0: stay in the foreground
    const char *ConfigFile; // -C argument used in place, or null
};

struct pluginManagerState {
    int Initialised;
    dbgModule *DbgModule;
};

extern vorlindState vorlindS;
extern pluginManagerState pluginManagerS;
// Tag and level-setting name handed to dbgInit1.
extern const dbgOptions dbgInitOptions;

// Opens the system log under the daemon's identity.
void vorlindSyslogOpen(void);
// Writes one notice-level message to the system log.
void vorlindSyslogNotice(const char *Message);
void vorlindSyslogClose(void);
// Installs the stop handler for SIGINT, SIGTERM, SIGUSR1, SIGUSR2; ignores SIGPIPE.
void vorlindSignalsInstall(void);
// Fills vorlindS from the command line; prints the usage and exits with 1 on error.
// -s sets a flag of its own (vorlindStatusRequested) and is otherwise
// parsed like -d: repeatable, any place.
void vorlindParseArgs(int Argc, char **Argv);
// Nonzero when the last parse saw -s.
int vorlindStatusRequested(void);
// Logs the usage lines and exits with status 1.
[[noreturn]] void vorlindUsage(void);
// Detaches when Daemonize is set; exits with status 1 when that fails.
void vorlindDaemonize(void);
void pluginManagerInit(void);
// Starts the event core if needed and runs the loop until a stop signal.
void vorlindRunLoop(void);

} // extern "C"

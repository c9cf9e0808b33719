// Vendor-specific actions of authenticated replies.
#include "vendor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bytes.h"
#include "childfds.h"
#include "config.h"
#include "log.h"

extern char **environ;

namespace {

constexpr uint8_t kAttrVendorSpecific = 26;
constexpr size_t kValueBuffer = 256;
constexpr size_t kCommandBuffer = 256;

constexpr const char *kFmtCommand = "%s %d > /dev/null 2>&1";
constexpr const char *kShell = "/bin/sh";

constexpr const char *kMsgAction = "attribute action %s\n";
constexpr const char *kMsgActionTooLong = "attribute action for vendor %d type %d too long, skipped\n";

// Runs COMMAND through the system shell and waits for it, as system() does:
// while it runs the daemon ignores SIGINT and SIGQUIT (a key typed at the
// terminal is the shell's) and holds SIGCHLD; the shell starts with the
// daemon's signal mask, those two signals at their default unless the daemon
// ignored them, and standard input, output and error only: our RADIUS and
// driver sockets must not live on in a command that outlasts the reply.
// Returns the shell's wait status, or -1 with errno set when it could not be
// started or waited for.
int run_shell(const char *command)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int, old_quit;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t child_signal, old_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &old_mask);

    sigset_t defaults;
    sigemptyset(&defaults);
    if (old_int.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGQUIT);

    int status = -1;
    int error = 0;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawnattr_init(&attr);
    if (rc == 0) {
        rc = posix_spawn_file_actions_init(&actions);
        if (rc == 0) {
            rc = posix_spawnattr_setsigdefault(&attr, &defaults);
            if (rc == 0)
                rc = posix_spawnattr_setsigmask(&attr, &old_mask);
            if (rc == 0)
                rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
            if (rc == 0)
                rc = spawn_close_above_stderr(&actions);
            char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                            nullptr};
            pid_t pid;
            if (rc == 0)
                rc = posix_spawn(&pid, kShell, &actions, &attr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc == 0) {
                while (waitpid(pid, &status, 0) < 0) {
                    if (errno != EINTR) {
                        error = errno;
                        status = -1;
                        break;
                    }
                }
            }
        }
        posix_spawnattr_destroy(&attr);
    }
    if (rc != 0)
        error = rc;

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (status == -1)
        errno = error;
    return status;
}

// Only the decimal number reaches the shell; the command text is the local
// configuration's. A command that does not fit is skipped, never cut.
void run_for_value(const uint8_t *value)
{
    int32_t vendor_id = static_cast<int32_t>(get_be32(value));
    log_debug("vendor_id %d\n", vendor_id);
    uint8_t vendor_type = value[4];
    int32_t number = static_cast<int32_t>(get_be32(value + 6));
    for (const vsa_action *entry = config.vsa_list; entry != nullptr && entry->vendor_id == vendor_id;
         entry = entry->next) {
        if (entry->attr_type != vendor_type || entry->action == nullptr)
            continue;
        char command[kCommandBuffer];
        int needed = snprintf(command, sizeof command, kFmtCommand, entry->action, number);
        if (needed < 0 || static_cast<size_t>(needed) >= sizeof command) {
            log_info(kMsgActionTooLong, vendor_id, vendor_type);
            continue;
        }
        log_info(kMsgAction, command);
        if (run_shell(command) == -1)
            perror("system");
    }
}

} // namespace

extern "C" void vendor_actions_run(const radius_reply *reply)
{
    for (size_t i = 0; i < reply->count; ++i) {
        const radius_attribute &attr = reply->attributes[i];
        if (attr.type != kAttrVendorSpecific)
            continue;
        // Bytes past a short value read as zero.
        uint8_t copy[kValueBuffer] = {};
        memcpy(copy, radius_attribute_value(reply, i), attr.length - 2u);
        log_debug("received VSP\n");
        run_for_value(copy);
    }
}

// A child started with the close actions holds only what its dup2 actions
// gave it, whatever this process holds without close-on-exec. The same run
// without them shows that the fixture's descriptors would be inherited.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "childfds.h"

extern char **environ;

namespace {

// Runs SCRIPT in /bin/sh with its standard output on a pipe; returns what it
// wrote, or "spawn failed".
std::string run_shell(const std::string &script, bool close_others)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = close_others ? spawn_close_above_stderr(&actions) : 0;
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script.c_str()),
                    nullptr};
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    if (rc != 0)
        return "spawn failed";
    int status;
    waitpid(pid, &status, 0);
    return text;
}

TEST(SpawnCloseAboveStderr, ChildHoldsStandardStreamsOnly)
{
    // Held without close-on-exec: both ends of a pipe and a copy numbered
    // far above the others.
    int loose[2];
    ASSERT_EQ(pipe(loose), 0);
    int high = fcntl(loose[0], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    const std::string fds =
        std::to_string(loose[0]) + " " + std::to_string(loose[1]) + " " + std::to_string(high);
    const std::string script =
        "for fd in " + fds + "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; echo end";

    struct Case {
        bool close_others;
        std::string expected;
    };
    const Case cases[] = {
        {true, "end\n"},
        {false, std::to_string(loose[0]) + "\n" + std::to_string(loose[1]) + "\n" + std::to_string(high) +
                    "\nend\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run_shell(script, c.close_others), c.expected) << "close_others " << c.close_others;
    close(loose[0]);
    close(loose[1]);
    close(high);
}

} // namespace

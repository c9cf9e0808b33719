// Descriptors a spawned child starts with.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

// Highest descriptor count closed one by one when /proc is not there.
constexpr rlim_t kSpawnCloseMax = 65536;

// Adds to ACTIONS a close of every descriptor above standard error that this
// process has open, so that the child holds standard input, output and error
// only, even where a library linked into the program opened one without
// close-on-exec (an inherited socket keeps its port id alive in the child).
// Actions run in order: add these after the dup2 actions that set up 0-2.
// The open descriptors are read from /proc/self/fd; without it, every number
// below the descriptor limit is closed (closing one that is not open is no
// error in the child).
// Returns 0, or the error number of posix_spawn_file_actions_addclose.
inline int spawn_close_above_stderr(posix_spawn_file_actions_t *actions)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        const int own = dirfd(dir);
        int rc = 0;
        while (const dirent *entry = readdir(dir)) {
            char *end;
            long fd = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own)
                continue;
            rc = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
            if (rc != 0)
                break;
        }
        closedir(dir);
        return rc;
    }
    struct rlimit limit;
    rlim_t top = kSpawnCloseMax;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top)
        top = limit.rlim_cur;
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) {
        int rc = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
        if (rc != 0)
            return rc;
    }
    return 0;
}

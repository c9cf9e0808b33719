// obeldiag: trace configuration diag service. Registers the trace command
// tables, prepares the trace tool's files and leaves the rest to libdiag's
// delivery of requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libdiag.h"
#include "trace_dispatch.h"
#include "trace_writers.h"

namespace {

using trace_text::kConfigFile;
using trace_text::kOpenError;
using trace_text::kToolScript;
using trace_text::kWriteError;

constexpr const char *kInitFailed = "Diag_LSM_Init() failed.\n";
constexpr std::string_view kConfigHeader = "seq_start;\nseq_type:mac_event_trace;\nsink:etr_ddr;\n";
constexpr std::string_view kToolScriptText = "obel_trace_load_config\nobel_trace_start\nquit\n";
static_assert(kConfigHeader.size() == 51 && kToolScriptText.size() == 45);

constexpr int kExitFileError = 1;
constexpr int kExitNoDiag = -1;

constexpr mode_t kConfigMode = 0666;     // less the umask, as for any file the service makes
constexpr mode_t kToolScriptMode = 0600; // the tool runs it as root: nobody else may touch it
constexpr int kCreateAttempts = 4;       // each lost to a newcomer at the path

// Writes all of `text` to a new open file and closes it.
// Returns: 0 on success, 1 with the error on standard error.
int write_whole(int fd, const char *path, std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, kWriteError, path, strerror(n < 0 ? errno : EIO));
            close(fd);
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

// Creates or truncates the configuration file with its header; a symbolic
// link at the path is refused rather than its target truncated.
// Returns: 0 on success, 1 with the error on standard error.
int write_config_header()
{
    int fd = open(kConfigFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kConfigMode);
    if (fd < 0) {
        fprintf(stderr, kOpenError, kConfigFile, strerror(errno));
        return 1;
    }
    return write_whole(fd, kConfigFile, kConfigHeader);
}

// Writes the tool script as a fresh file of our own. /tmp is world-writable:
// whatever stands at the path may be another user's file or a link, and the
// tool runs the script with our rights, so that is removed and the file
// created exclusively; a newcomer between the two only costs another try.
// Returns: 0 on success, 1 with the error on standard error.
int write_tool_script()
{
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        if (unlink(kToolScript) != 0 && errno == EISDIR)
            rmdir(kToolScript);
        fd = open(kToolScript, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kToolScriptMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        fprintf(stderr, kOpenError, kToolScript, strerror(errno));
        return 1;
    }
    return write_whole(fd, kToolScript, kToolScriptText);
}

} // namespace

int main()
{
    if ((Diag_LSM_Init(nullptr) & 0xFF) == 0) {
        fputs(kInitFailed, stdout);
        return kExitNoDiag;
    }
    diagpkt_tbl_reg(&trace_ctl_table);
    diagpkt_tbl_reg(&trace_cfg_table);

    if (write_config_header() != 0 || write_tool_script() != 0)
        return kExitFileError;

    for (;;)
        sleep(1);
}

// obeldiag: trace configuration diag service. Registers the trace command
// tables, starts the trace configuration file and leaves the rest to
// libdiag's delivery of requests. The trace tool's script needs no file: it
// is handed to the tool on its standard input at each run.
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
using trace_text::kWriteError;

constexpr const char *kInitFailed = "Diag_LSM_Init() failed.\n";
constexpr std::string_view kConfigHeader = "seq_start;\nseq_type:mac_event_trace;\nsink:etr_ddr;\n";
static_assert(kConfigHeader.size() == 51);

constexpr int kExitFileError = 1;
constexpr int kExitNoDiag = -1;

constexpr mode_t kConfigMode = 0666; // less the umask, as for any file the service makes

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

} // namespace

int main()
{
    if ((Diag_LSM_Init(nullptr) & 0xFF) == 0) {
        fputs(kInitFailed, stdout);
        return kExitNoDiag;
    }
    diagpkt_tbl_reg(&trace_ctl_table);
    diagpkt_tbl_reg(&trace_cfg_table);

    if (write_config_header() != 0)
        return kExitFileError;

    for (;;)
        sleep(1);
}

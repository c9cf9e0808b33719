// obeldiag: trace configuration diag service. Registers the trace command
// tables, prepares the trace tool's files and leaves the rest to libdiag's
// delivery of requests.
#include <fcntl.h>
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

// Creates or truncates a start-up file with its whole content.
// Returns: 0 on success, 1 with the error on standard error.
int write_startup_file(const char *path, int extra_flags, std::string_view text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0666);
    if (fd < 0) {
        fprintf(stderr, kOpenError, path, strerror(errno));
        return 1;
    }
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

}  // namespace

int main() {
    if ((Diag_LSM_Init(nullptr) & 0xFF) == 0) {
        fputs(kInitFailed, stdout);
        return kExitNoDiag;
    }
    diagpkt_tbl_reg(&trace_ctl_table);
    diagpkt_tbl_reg(&trace_cfg_table);

    if (write_startup_file(kConfigFile, 0, kConfigHeader) != 0)
        return kExitFileError;
    // /tmp is world-writable: never follow a link planted at the script's
    // path, since the tool runs the script with our rights.
    if (write_startup_file(kToolScript, O_NOFOLLOW, kToolScriptText) != 0)
        return kExitFileError;

    for (;;)
        sleep(1);
}

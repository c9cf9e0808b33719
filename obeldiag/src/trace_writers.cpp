// Trace operations: CoreSight sysfs writes and the trace configuration file.
#include "trace_writers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bytes.h"
#include "childfds.h"

extern char **environ;

extern "C" {
struct trace_state_t trace_state = {0, 0, 0};
}

namespace {

// CoreSight attributes.
constexpr const char *kEtfCurrSink = "/sys/bus/coresight/devices/coresight-tmc-etf/curr_sink";
constexpr const char *kEtfEnableSink = "/sys/bus/coresight/devices/coresight-tmc-etf/enable_sink";
constexpr const char *kEtrOutMode = "/sys/bus/coresight/devices/coresight-tmc-etr/out_mode";
constexpr const char *kTpiuCurrSink = "/sys/bus/coresight/devices/coresight-tpiu/curr_sink";
constexpr const char *kTpiuOutMode = "/sys/bus/coresight/devices/coresight-tpiu/out_mode";
constexpr const char *kStmEnable = "/sys/bus/coresight/devices/coresight-stm/enable";
constexpr const char *kStmEnableSource = "/sys/bus/coresight/devices/coresight-stm/enable_source";
constexpr const char *kStmHweventEnable = "/sys/bus/coresight/devices/coresight-stm/hwevent_enable";
constexpr const char *kHweventEnable = "/sys/bus/coresight/devices/coresight-hwevent/enable";
constexpr const char *kHweventSetreg = "/sys/bus/coresight/devices/coresight-hwevent/setreg";
constexpr const char *kSwaoTimestamp = "/sys/bus/coresight/devices/coresight-swao-csr/timestamp";

// The tool run that takes the configuration file, with its script on
// standard input. The script goes through a pipe: a file in a shared folder
// such as /tmp could be replaced, blocked or read by any local user.
constexpr const char *kShell = "/bin/sh";
constexpr const char *kToolCommand = "cd /data/vendor/wifi; ventuctl";
constexpr std::string_view kToolScript = "obel_trace_load_config\nobel_trace_start\nquit\n";
static_assert(kToolScript.size() == 45);
// Written whole before the tool starts, so it must fit in the pipe at once.
static_assert(kToolScript.size() <= PIPE_BUF);
constexpr const char *kToolError = "I:obel run tool: %s error: %s";

using trace_text::kConfigFile;
using trace_text::kOpenError;
using trace_text::kReadError;
using trace_text::kWriteError;

// Configuration file statements.
constexpr const char *kMacStart = "subsys_cfg_start:mac%d;\n";
constexpr const char *kMacEnd = "subsys_cfg_end:mac%d;\n";
constexpr const char *kUmacStart = "subsys_cfg_start:umac;\n";
constexpr const char *kUmacEnd = "subsys_cfg_end:umac;\n";
constexpr const char *kBlockFormat = ":0x%x, 0x%x, 0x%x, 0x%x, 0x%x;\n";
constexpr const char *kTrailerFormat =
    "swap:%.*s;\ntrigger_start:trc;\nwfi:%s;\nts0:%s;\nts1:%s;\nts2:%s;\nts3:%s;\nts4:%s;\n"
    "trigger_end:trc;\nmemw:%.*s;\nseq_end;\n";
constexpr const char *kTriggerMask = "0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF";
constexpr int kSwapChars = 10; // one mask word
constexpr int kMemwChars = 21; // two mask words
constexpr const char *kHweventRegFormat = "%x %x";
constexpr size_t kHweventRegBuffer = 100;

constexpr const char *kMacBlockNames[trace_format::kMacBlocks] = {
    "sw",  "hwsch", "pdg", "txdma", "rxdma", "txole",  "rxole", "crypto",  "txpcu", "rxpcu",
    "rri", "ampi",  "c",   "mxi",   "mcmn",  "rxdma1", "lepc",  "rxoleb1", "sfm",   "lpeceb1"};
constexpr const char *kUmacBlockNames[trace_format::kUmacBlocks] = {"usw",  "ce",   "cxc",   "reo",   "tqm",
                                                                    "wbm",  "tcl",  "cxc2",  "tcl_1", "wbm2",
                                                                    "reo2", "tqm2", "phy_a", "phy_b"};

// Timestamp attribute and response.
constexpr size_t kTimestampRead = 16;
constexpr uint64_t kCounterFrequency = 19200000; // Hz, generic timer and always-on clock
constexpr size_t kTimestampResponse = 40;

// One row of the sink table: up to two writes in order. A char row writes
// one byte, a text row a string.
struct SinkWrite {
    const char *path;
    const char *text; // one character for char writes
    bool is_char;
};
struct SinkRow {
    uint8_t id;
    SinkWrite first;
    SinkWrite second;
    bool second_is_fallback; // second runs only when the first fails
};
constexpr SinkRow kSinkRows[] = {
    {0, {kEtfCurrSink, "1", true}, {kEtfEnableSink, "1", true}, true},
    {1, {kStmEnable, "0", true}, {kEtrOutMode, "mem", false}, false},
    {2, {kTpiuCurrSink, "1", true}, {kTpiuOutMode, "mictor", false}, false},
    {3, {kStmEnable, "0", true}, {kEtrOutMode, "usb", false}, false},
    {4, {kStmEnable, "0", true}, {kEtrOutMode, "zephmem_stream", false}, false},
    {6, {kTpiuCurrSink, "1", true}, {kTpiuOutMode, "sdc", false}, false},
};

void report(const char *format, const char *path, int err)
{
    fprintf(stderr, format, path, strerror(err));
}

// Writes all of `data` to an open descriptor; 0 or 1 with the error reported.
int write_all(int fd, const char *path, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            report(kWriteError, path, n < 0 ? errno : EIO);
            return 1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int write_file(const char *path, int flags, const void *data, size_t len)
{
    // 0666 less the umask when created, as for any file the service makes.
    int fd = open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        report(kOpenError, path, errno);
        return 1;
    }
    int rc = write_all(fd, path, data, len);
    close(fd);
    return rc;
}

int apply(const SinkWrite &w)
{
    return w.is_char ? write_sysfs_char(w.path, w.text[0]) : write_sysfs_text(w.path, w.text);
}

// Appends text to the configuration file, which "a" mode creates if missing;
// a symbolic link put in its place is refused, not followed.
int append_config(const std::string &text)
{
    return write_file(kConfigFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, text.data(), text.size());
}

// Count of the processor's generic timer.
uint64_t processor_count()
{
#if defined(__arm__)
    uint64_t v;
    asm volatile("isb\n\tmrrc p15, 1, %Q0, %R0, c14" : "=r"(v) : : "memory");
    return v;
#elif defined(__aarch64__)
    uint64_t v;
    asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(v) : : "memory");
    return v;
#else
    // No generic timer on this processor: a monotonic count at the timer's
    // rate keeps the value comparable with the frequency we report.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kCounterFrequency +
           static_cast<uint64_t>(ts.tv_nsec) * (kCounterFrequency / 1000000) / 1000;
#endif
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

} // namespace

namespace trace_format {

std::string block_lines(const char *const *names, size_t count, const uint8_t *blocks)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *b = blocks + i * kBlockBytes;
        const uint32_t w0 = get_le32(b);
        if (w0 == 0)
            continue;
        out += names[i];
        out += format(kBlockFormat, w0, get_le32(b + 4), get_le32(b + 8), get_le32(b + 12), get_le32(b + 16));
    }
    return out;
}

std::string mac_config(uint8_t mac, const uint8_t *blocks)
{
    return format(kMacStart, mac) + block_lines(kMacBlockNames, kMacBlocks, blocks) + format(kMacEnd, mac);
}

std::string umac_config(const uint8_t *blocks)
{
    std::string out = kUmacStart;
    out += block_lines(kUmacBlockNames, kUmacBlocks, blocks);
    out += kUmacEnd;
    char trailer[512];
    int n = snprintf(trailer, sizeof(trailer), kTrailerFormat, kSwapChars, kTriggerMask, kTriggerMask,
                     kTriggerMask, kTriggerMask, kTriggerMask, kTriggerMask, kTriggerMask, kMemwChars,
                     kTriggerMask);
    if (n > 0 && static_cast<size_t>(n) < sizeof(trailer))
        out.append(trailer, static_cast<size_t>(n));
    return out;
}

std::string hwevent_reg(uint32_t address, uint32_t value)
{
    char buf[kHweventRegBuffer];
    int n = snprintf(buf, sizeof(buf), kHweventRegFormat, address, value);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int64_t timestamp_value(const char *text, size_t len)
{
    char buf[kTimestampRead + 1] = {};
    memcpy(buf, text, len < kTimestampRead ? len : kTimestampRead);
    return strtoll(buf, nullptr, 10);
}

} // namespace trace_format

extern "C" int write_sysfs_char(const char *path, char c)
{
    return write_file(path, O_WRONLY, &c, 1);
}

extern "C" int write_sysfs_text(const char *path, const char *text)
{
    return write_file(path, O_RDWR | O_APPEND, text, strlen(text));
}

extern "C" int set_sink(const uint8_t *req, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = 1;
    const uint8_t id = req[4];
    const SinkRow *row = nullptr;
    for (const SinkRow &r : kSinkRows)
        if (r.id == id)
            row = &r;
    if (row == nullptr) {
        trace_state.sink = 0;
        return 1;
    }
    if (row->second_is_fallback) {
        if (apply(row->first) != 0 && apply(row->second) != 0)
            return 1;
    } else if (apply(row->first) != 0 || apply(row->second) != 0) {
        return 1;
    }
    trace_state.sink = id;
    rsp[4] = 0;
    return 0;
}

extern "C" int set_stm(const uint8_t *req, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = 1;
    const bool on = req[4] != 0;
    const char c = on ? '1' : '0';
    if (write_sysfs_char(kStmEnable, c) != 0 && write_sysfs_char(kStmEnableSource, c) != 0)
        return 1;
    trace_state.stm_enabled = on ? 1 : 0;
    rsp[4] = 0;
    return 0;
}

extern "C" int set_hwevent(const uint8_t *req, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = 1;
    struct Step {
        const char *path;
        char c;
    };
    static constexpr Step kOn[] = {
        {kHweventEnable, '0'}, {kStmHweventEnable, '0'}, {kHweventEnable, '1'}, {kStmHweventEnable, '1'}};
    static constexpr Step kOff[] = {{kHweventEnable, '0'}, {kStmHweventEnable, '0'}};
    const bool on = req[4] != 0;
    // The flag follows the request even when a write below fails.
    trace_state.hwevent_enabled = on ? 1 : 0;
    const Step *steps = on ? kOn : kOff;
    const size_t count = on ? std::size(kOn) : std::size(kOff);
    for (size_t i = 0; i < count; ++i)
        if (write_sysfs_char(steps[i].path, steps[i].c) != 0)
            return 1;
    rsp[4] = 0;
    return 0;
}

extern "C" int set_hwevent_reg(const uint8_t *req, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = 1;
    const std::string text = trace_format::hwevent_reg(get_le32(req + 4), get_le32(req + 8));
    if (write_file(kHweventSetreg, O_WRONLY, text.data(), text.size()) != 0)
        return 1;
    rsp[4] = 0;
    return 0;
}

extern "C" int get_timestamp(const uint8_t *, uint16_t, uint8_t *rsp, uint16_t rsp_len)
{
    const size_t len = rsp_len < kTimestampResponse ? rsp_len : kTimestampResponse;
    memset(rsp + 4, 0, len - 4);
    rsp[4] = 1;
    int fd = open(kSwaoTimestamp, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(kOpenError, kSwaoTimestamp, errno);
        return 1;
    }
    char text[kTimestampRead];
    ssize_t n;
    do
        n = read(fd, text, sizeof(text));
    while (n < 0 && errno == EINTR);
    const int err = errno;
    close(fd);
    if (n < 0) {
        report(kReadError, kSwaoTimestamp, err);
        return 1;
    }
    const int64_t timestamp = trace_format::timestamp_value(text, static_cast<size_t>(n));
    put_le32(rsp + 4, 0);
    put_le64(rsp + 8, static_cast<uint64_t>(timestamp));
    put_le64(rsp + 16, processor_count());
    put_le64(rsp + 24, kCounterFrequency);
    put_le64(rsp + 32, kCounterFrequency);
    return 0;
}

extern "C" int get_status(const uint8_t *, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = trace_state.sink;
    rsp[5] = trace_state.stm_enabled;
    rsp[6] = trace_state.hwevent_enabled;
    return 0;
}

namespace {

// Runs the tool through the shell with the script on its standard input and
// waits for it. The script is in the pipe, its write end closed, before the
// shell starts: the tool reads it to the end whenever it likes, and no write
// can meet a reader that has already gone.
void run_tool()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, kToolError, kToolCommand, strerror(errno));
        return;
    }
    ssize_t n;
    do
        n = write(fds[1], kToolScript.data(), kToolScript.size());
    while (n < 0 && errno == EINTR);
    close(fds[1]);
    if (n != static_cast<ssize_t>(kToolScript.size())) {
        fprintf(stderr, kToolError, kToolCommand, strerror(n < 0 ? errno : EIO));
        close(fds[0]);
        return;
    }

    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc == 0) {
        // dup2 leaves the new descriptor without close-on-exec. Nothing else
        // of ours (the diag library's sockets among them) goes with the tool.
        rc = posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        if (rc == 0)
            rc = spawn_close_above_stderr(&actions);
        char *argv[] = {const_cast<char *>(kShell), const_cast<char *>("-c"),
                        const_cast<char *>(kToolCommand), nullptr};
        pid_t pid;
        if (rc == 0)
            rc = posix_spawn(&pid, kShell, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc == 0) {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    close(fds[0]);
    if (rc != 0)
        fprintf(stderr, kToolError, kToolCommand, strerror(rc));
}

} // namespace

extern "C" int write_mac_config(const uint8_t *req, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = 1;
    if (append_config(trace_format::mac_config(req[4], req + trace_format::kBlocksOffset)) != 0)
        return 1;
    rsp[4] = 0;
    return 0;
}

extern "C" int write_umac_config(const uint8_t *req, uint16_t, uint8_t *rsp, uint16_t)
{
    rsp[4] = 1;
    // An incomplete file is not handed to the tool.
    if (append_config(trace_format::umac_config(req + trace_format::kBlocksOffset)) != 0)
        return 1;
    // The tool's own result is its business: the file has been handed over.
    run_tool();
    rsp[4] = 0;
    return 0;
}

// Settings record and the "/etc/pellwick.conf" reader.
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log.h"

extern "C" {
pellwick_config config;
int run_as_daemon;
}

namespace {

constexpr const char *kConfigPath = "/etc/pellwick.conf";
// A line holds at most this many characters; a longer one reads as several.
constexpr int kLineChars = 255;
// A log-file value counts only when it is longer than this.
constexpr size_t kLogPathMin = 5;

constexpr const char *kSyslogIdent = "pellwick";
constexpr const char *kMsgLogOpenFailed = "unable to open %s for logging!!\n";
constexpr const char *kMsgOutOfRange = "pellwick: %s out of range: %s\n";
constexpr const char *kMsgNotFlag = "pellwick: %s must be 0 or 1: %s\n";
constexpr const char *kMsgUnknownKey = "pellwick: unknown key ignored: %s\n";

// Ranges of the numeric settings.
constexpr int64_t kSecondsMax = INT16_MAX; // times and counts are 16-bit fields
constexpr int64_t kPortMax = 65535;
constexpr int64_t kStationMaxLimit = 1000000;

// Keys of the file.
constexpr std::string_view kKeyPrimaryServer = "radius_primary_server";
constexpr std::string_view kKeySecondaryServer = "radius_secondary_server";
constexpr std::string_view kKeyRequestTimeout = "radius_request_timeout";
constexpr std::string_view kKeyRequestRetries = "radius_request_retries";
constexpr std::string_view kKeyReauthTime = "radius_reauth_time";
constexpr std::string_view kKeyRetryTime = "radius_retry_time";
constexpr std::string_view kKeyPrimaryPort = "radius_primary_port";
constexpr std::string_view kKeySecondaryPort = "radius_secondary_port";
constexpr std::string_view kKeyPrimarySecret = "radius_primary_secret";
constexpr std::string_view kKeySecondarySecret = "radius_secondary_secret";
constexpr std::string_view kKeyPrimaryPassword = "radius_primary_password";
constexpr std::string_view kKeySecondaryPassword = "radius_secondary_password";
constexpr std::string_view kKeyLogSyslog = "radius_log_syslog";
constexpr std::string_view kKeyLogFile = "radius_log_file";
constexpr std::string_view kKeyLogStdout = "radius_log_stdout";
constexpr std::string_view kKeyLogLevel = "radius_log_level";
constexpr std::string_view kKeyStationMax = "radius_station_max";
constexpr std::string_view kKeyRequireMessageAuthenticator = "radius_require_message_authenticator";
constexpr std::string_view kKeyDaePort = "radius_dae_port";
constexpr std::string_view kKeyDaeClient = "radius_dae_client";
constexpr std::string_view kKeyDaeSecret = "radius_dae_secret";
constexpr std::string_view kKeyDaeRequireMessageAuthenticator = "radius_dae_require_message_authenticator";
constexpr std::string_view kKeyDaeTimeWindow = "radius_dae_time_window";
constexpr std::string_view kKeyDaeRequireEventTimestamp = "radius_dae_require_event_timestamp";
constexpr std::string_view kKeyAcctServer = "radius_acct_server";
constexpr std::string_view kKeyAcctPort = "radius_acct_port";
constexpr std::string_view kKeyAcctSecret = "radius_acct_secret";
constexpr std::string_view kKeyAcctInterimInterval = "radius_acct_interim_interval";
constexpr std::string_view kKeyAcctTimeout = "radius_acct_timeout";
constexpr std::string_view kKeyStationAttributes = "radius_station_attributes";
constexpr std::string_view kKeyNasIdentifier = "radius_nas_identifier";
constexpr std::string_view kKeySessionTimeout = "radius_session_timeout";
constexpr std::string_view kKeyDeadTime = "radius_dead_time";
constexpr std::string_view kKeyVsaStart = "radius_vsa_start";
constexpr std::string_view kKeyVsaVendorId = "radius_vsa_vendor_id";
constexpr std::string_view kKeyVsaAttrType = "radius_vsa_attr_type";
constexpr std::string_view kKeyVsaAttrAction = "radius_vsa_attr_action";
constexpr std::string_view kKeyVsaEnd = "radius_vsa_end";

// Every key the file may hold, global and block keys alike.
// clang-format off
constexpr std::string_view kKnownKeys[] = {
    kKeyPrimaryServer,
    kKeySecondaryServer,
    kKeyRequestTimeout,
    kKeyRequestRetries,
    kKeyReauthTime,
    kKeyRetryTime,
    kKeyPrimaryPort,
    kKeySecondaryPort,
    kKeyPrimarySecret,
    kKeySecondarySecret,
    kKeyPrimaryPassword,
    kKeySecondaryPassword,
    kKeyLogSyslog,
    kKeyLogFile,
    kKeyLogStdout,
    kKeyLogLevel,
    kKeyStationMax,
    kKeyRequireMessageAuthenticator,
    kKeyDaePort,
    kKeyDaeClient,
    kKeyDaeSecret,
    kKeyDaeRequireMessageAuthenticator,
    kKeyDaeTimeWindow,
    kKeyDaeRequireEventTimestamp,
    kKeyAcctServer,
    kKeyAcctPort,
    kKeyAcctSecret,
    kKeyAcctInterimInterval,
    kKeyAcctTimeout,
    kKeyStationAttributes,
    kKeyNasIdentifier,
    kKeySessionTimeout,
    kKeyDeadTime,
    kKeyVsaStart,
    kKeyVsaVendorId,
    kKeyVsaAttrType,
    kKeyVsaAttrAction,
    kKeyVsaEnd,
};
// clang-format on

// Settings dump, one message per line.
constexpr const char *kDumpPrimary = "read: Primary\n";
constexpr const char *kDumpPrimaryServer = "      Server %s \n";
constexpr const char *kDumpPrimaryPort = "      Port %d\n";
constexpr const char *kDumpSecondary = "read: Secondary\n";
constexpr const char *kDumpSecondaryServer = "      Server %s\n";
constexpr const char *kDumpSecondaryPort = "      Port %d\n";
constexpr const char *kDumpTimeout = "read: Request Timeout %d\n";
constexpr const char *kDumpRetries = "read: Request Retries %d\n";
constexpr const char *kDumpReauth = "read: Reauthentication Time %d\n";
constexpr const char *kDumpRetry = "read: Retry Time %d\n";
constexpr const char *kDumpSyslog = "read: Syslog %d\n";
constexpr const char *kDumpStdout = "read: Stdout %d\n";
constexpr const char *kDumpLevel = "read: Log level %08x\n";
constexpr const char *kDumpVsaVendor = "read: VSA vendor id %d\n";
constexpr const char *kDumpVsaType = "read: VSA attribute type %d\n";
constexpr const char *kDumpVsaAction = "read: VSA attribute action %s\n";

// One line split at its first single space. has_value is false for a line
// without a space: its key token still carries the newline and matches nothing.
struct line_parts {
    std::string_view key;
    std::string_view value;
    bool has_value;
};

line_parts split_line(const char *line)
{
    std::string_view text(line);
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {{}, {}, false};
    text.remove_prefix(start);
    size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return {text, {}, false};
    std::string_view value = text.substr(space + 1);
    if (!value.empty() && value.back() == '\n')
        value.remove_suffix(1);
    return {text.substr(0, space), value, true};
}

// Skips leading white space and an optional sign.
// Returns: the index of the first digit (or of whatever stands there).
size_t number_start(std::string_view value, bool *negative)
{
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r')))
        ++i;
    *negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        *negative = value[i] == '-';
        ++i;
    }
    return i;
}

// Leading digits with an optional sign, 0 when there are none; wraps rather
// than overflowing so any digit string is safe.
int32_t to_int(std::string_view value)
{
    bool negative;
    size_t i = number_start(value, &negative);
    uint32_t result = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        result = result * 10u + static_cast<uint32_t>(value[i] - '0');
    return static_cast<int32_t>(negative ? 0u - result : result);
}

// The value as a number when it lies within [low, high]; the leading digits
// are read as to_int reads them, without wrapping.
bool in_range(std::string_view value, int64_t low, int64_t high, int64_t *out)
{
    bool negative;
    size_t i = number_start(value, &negative);
    // Past the larger bound the number can only grow: stop before it overflows.
    int64_t bound = high > -low ? high : -low;
    int64_t result = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        result = result * 10 + (value[i] - '0');
        if (result > bound)
            return false;
    }
    if (negative)
        result = -result;
    if (result < low || result > high)
        return false;
    *out = result;
    return true;
}

// The first key of this read whose value was refused.
std::string refused_key;

// A refused value leaves the field as it was and fails the read; the first
// one is named on standard error and in the log.
void refuse(const char *format, std::string_view key, std::string_view value)
{
    if (!refused_key.empty())
        return;
    refused_key.assign(key);
    std::string text(value);
    fprintf(stderr, format, refused_key.c_str(), text.c_str());
    log_debug(format, refused_key.c_str(), text.c_str());
}

template <typename Field>
void set_ranged(Field *field, std::string_view key, std::string_view value, int64_t low, int64_t high)
{
    int64_t number;
    if (!in_range(value, low, high, &number)) {
        refuse(kMsgOutOfRange, key, value);
        return;
    }
    *field = static_cast<Field>(number);
}

// An on/off setting: a switch read as 0 from "yes" or "on" would turn a
// check off without a word, so only the two digits count.
void set_flag(uint8_t *field, std::string_view key, std::string_view value)
{
    if (value != "0" && value != "1") {
        refuse(kMsgNotFlag, key, value);
        return;
    }
    *field = value == "1" ? 1 : 0;
}

bool known_key(std::string_view key)
{
    for (std::string_view known : kKnownKeys)
        if (key == known)
            return true;
    return false;
}

// A mistyped key would leave its setting off unseen: each line whose key is
// none of ours is named, and reading goes on. Comments and blank lines are
// not keys.
void report_unknown_key(const char *line)
{
    std::string_view text(line);
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return;
    text.remove_prefix(start);
    std::string_view key = text.substr(0, text.find_first_of(" \r\n"));
    if (key.empty() || key.front() == '#' || known_key(key))
        return;
    std::string name(key);
    fprintf(stderr, kMsgUnknownKey, name.c_str());
}

[[noreturn]] void out_of_memory()
{
    perror("malloc");
    exit(1);
}

char *copy_of(std::string_view value)
{
    char *copy = static_cast<char *>(malloc(value.size() + 1));
    if (copy == nullptr)
        out_of_memory();
    memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    return copy;
}

void set_string(char **field, std::string_view value)
{
    free(*field);
    *field = copy_of(value);
}

// Root daemon running with umask 0: the log is private to its owner and a
// symbolic link planted at the path is refused rather than followed.
// A FIFO must not block start-up, and a link or somebody else's file must not
// be written to: open without blocking or following, keep a regular file of
// our own (truncated only then) or a character device such as /dev/null or
// /dev/console, which only root can create.
FILE *open_log_target(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool usable =
        fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid == geteuid()));
    if (!usable || (S_ISREG(st.st_mode) && ftruncate(fd, 0) < 0) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "w");
    if (file == nullptr)
        close(fd);
    return file;
}

void open_log_file(std::string_view value)
{
    if (value.size() <= kLogPathMin)
        return;
    char *path = copy_of(value);
    if (config.log_file != nullptr) {
        fclose(config.log_file);
        config.log_file = nullptr;
        config_apply_log_settings();
    }
    FILE *file = open_log_target(path);
    if (file == nullptr)
        fprintf(stderr, kMsgLogOpenFailed, path);
    config.log_file = file;
    free(path);
}

vsa_action *append_vsa(void)
{
    vsa_action *entry = static_cast<vsa_action *>(calloc(1, sizeof(vsa_action)));
    if (entry == nullptr)
        out_of_memory();
    vsa_action **tail = &config.vsa_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return entry;
}

// Reads the lines of one VSA block up to its closing key or the end of file.
void read_vsa_block(FILE *file, char *line, int size)
{
    vsa_action *entry = append_vsa();
    while (fgets(line, size, file) != nullptr) {
        report_unknown_key(line);
        line_parts parts = split_line(line);
        if (!parts.has_value)
            continue;
        if (parts.key == kKeyVsaEnd)
            return;
        // An empty value leaves the field as it is.
        if (parts.value.empty())
            continue;
        if (parts.key == kKeyVsaVendorId)
            entry->vendor_id = to_int(parts.value);
        else if (parts.key == kKeyVsaAttrType)
            entry->attr_type = to_int(parts.value);
        else if (parts.key == kKeyVsaAttrAction)
            set_string(&entry->action, parts.value);
    }
}

// Keys of the operator services; returns false for any other key.
bool apply_service_setting(std::string_view key, std::string_view value)
{
    service_settings &s = config.services;
    if (key == kKeyDaePort)
        set_ranged(&s.dae_port, key, value, 0, 65535);
    else if (key == kKeyDaeClient)
        set_string(&s.dae_client, value);
    else if (key == kKeyDaeSecret)
        set_string(&s.dae_secret, value);
    else if (key == kKeyDaeRequireMessageAuthenticator)
        set_flag(&s.dae_require_message_authenticator, key, value);
    else if (key == kKeyDaeTimeWindow)
        set_ranged(&s.dae_time_window, key, value, 1, 86400);
    else if (key == kKeyDaeRequireEventTimestamp)
        set_flag(&s.dae_require_event_timestamp, key, value);
    else if (key == kKeyAcctServer)
        set_string(&s.acct_server, value);
    else if (key == kKeyAcctPort)
        set_ranged(&s.acct_port, key, value, 1, 65535);
    else if (key == kKeyAcctSecret)
        set_string(&s.acct_secret, value);
    else if (key == kKeyAcctInterimInterval)
        set_ranged(&s.acct_interim_interval, key, value, 0, 7 * 86400);
    else if (key == kKeyAcctTimeout)
        set_ranged(&s.acct_timeout, key, value, 1, SERVICE_ACCT_TIMEOUT_MAX);
    else if (key == kKeyStationAttributes)
        set_flag(&s.station_attributes, key, value);
    else if (key == kKeyNasIdentifier)
        set_string(&s.nas_identifier, value);
    else if (key == kKeySessionTimeout)
        set_flag(&s.session_timeout, key, value);
    else if (key == kKeyDeadTime)
        set_ranged(&s.dead_time, key, value, 0, 86400);
    else
        return false;
    return true;
}

// An IPv4 or IPv6 address as written, the latter bare or in brackets: the
// one client answered is named by its address, never looked up.
bool address_literal(const char *text)
{
    std::string_view v(text);
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']')
        v = v.substr(1, v.size() - 2);
    std::string bare(v);
    in6_addr address;
    return inet_pton(AF_INET, bare.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), &address) == 1;
}

bool port_in_range(int32_t port)
{
    return port >= 1 && port <= 65535;
}

// Applies one global key; unknown keys are ignored here.
void apply_setting(std::string_view key, std::string_view value)
{
    // A key with nothing after its separating space leaves the setting as it
    // was, so a half-edited line cannot wipe a value or open "" as a log.
    if (value.empty())
        return;
    if (key == kKeyPrimaryServer)
        set_string(&config.primary.server, value);
    else if (key == kKeySecondaryServer)
        set_string(&config.secondary.server, value);
    else if (key == kKeyRequestTimeout)
        set_ranged(&config.request_timeout, key, value, 0, kSecondsMax);
    else if (key == kKeyRequestRetries)
        set_ranged(&config.request_retries, key, value, 0, kSecondsMax);
    else if (key == kKeyReauthTime)
        set_ranged(&config.reauth_time, key, value, 0, kSecondsMax);
    else if (key == kKeyRetryTime)
        set_ranged(&config.retry_time, key, value, 0, kSecondsMax);
    else if (key == kKeyPrimaryPort)
        set_ranged(&config.primary.port, key, value, 0, kPortMax);
    else if (key == kKeySecondaryPort)
        set_ranged(&config.secondary.port, key, value, 0, kPortMax);
    else if (key == kKeyPrimarySecret)
        set_string(&config.primary.secret, value);
    else if (key == kKeySecondarySecret)
        set_string(&config.secondary.secret, value);
    else if (key == kKeyPrimaryPassword)
        set_string(&config.primary.password, value);
    else if (key == kKeySecondaryPassword)
        set_string(&config.secondary.password, value);
    else if (key == kKeyLogSyslog) {
        set_flag(&config.log_syslog, key, value);
        openlog(kSyslogIdent, LOG_CONS | LOG_PID, LOG_DAEMON);
        config_apply_log_settings();
    } else if (key == kKeyLogFile) {
        open_log_file(value);
        config_apply_log_settings();
    } else if (key == kKeyLogStdout) {
        set_flag(&config.log_stdout, key, value);
        config_apply_log_settings();
    } else if (key == kKeyLogLevel) {
        config.log_level = static_cast<uint32_t>(to_int(value));
        config_apply_log_settings();
    } else if (key == kKeyStationMax)
        set_ranged(&config.station_max, key, value, 1, kStationMaxLimit);
    else if (key == kKeyRequireMessageAuthenticator)
        set_flag(&config.require_message_authenticator, key, value);
    else
        apply_service_setting(key, value);
}

const char *text_or_null(const char *text)
{
    return text != nullptr ? text : "(null)";
}

// Secrets and passwords are deliberately absent.
void dump_settings(void)
{
    log_debug(kDumpPrimary);
    log_debug(kDumpPrimaryServer, text_or_null(config.primary.server));
    log_debug(kDumpPrimaryPort, config.primary.port);
    log_debug(kDumpSecondary);
    log_debug(kDumpSecondaryServer, text_or_null(config.secondary.server));
    log_debug(kDumpSecondaryPort, config.secondary.port);
    log_debug(kDumpTimeout, config.request_timeout);
    log_debug(kDumpRetries, config.request_retries);
    log_debug(kDumpReauth, config.reauth_time);
    log_debug(kDumpRetry, config.retry_time);
    log_debug(kDumpSyslog, config.log_syslog);
    log_debug(kDumpStdout, config.log_stdout);
    log_debug(kDumpLevel, config.log_level);
    for (const vsa_action *entry = config.vsa_list; entry != nullptr; entry = entry->next) {
        log_debug(kDumpVsaVendor, entry->vendor_id);
        log_debug(kDumpVsaType, entry->attr_type);
        log_debug(kDumpVsaAction, text_or_null(entry->action));
    }
}

} // namespace

extern "C" {

int read_config_stream(FILE *file)
{
    refused_key.clear();
    char line[kLineChars + 1];
    while (fgets(line, sizeof line, file) != nullptr) {
        report_unknown_key(line);
        line_parts parts = split_line(line);
        if (!parts.has_value)
            continue;
        if (parts.key == kKeyVsaStart)
            read_vsa_block(file, line, sizeof line);
        else
            apply_setting(parts.key, parts.value);
    }
    if (run_as_daemon)
        config.log_stdout = 0;
    config_apply_log_settings();
    dump_settings();
    return refused_key.empty() ? 0 : -1;
}

int read_config(void)
{
    FILE *file = fopen(kConfigPath, "re");
    if (file == nullptr)
        return -1;
    int result = read_config_stream(file);
    fclose(file);
    return result;
}

const char *config_default_path(void)
{
    return kConfigPath;
}

void config_apply_log_settings(void)
{
    log_settings settings = {config.log_level, config.log_syslog != 0, config.log_stdout != 0,
                             config.log_file};
    log_configure(&settings);
}

radius_settings config_radius_settings(void)
{
    radius_settings settings = {};
    settings.servers[RADIUS_PRIMARY] = &config.primary;
    settings.servers[RADIUS_SECONDARY] = &config.secondary;
    settings.mac_format = config.mac_format;
    settings.require_message_authenticator = config.require_message_authenticator != 0;
    return settings;
}

const char *config_check_services(void)
{
    const service_settings &s = config.services;
    if (s.dae_port != 0 || s.dae_client != nullptr || s.dae_secret != nullptr) {
        if (!port_in_range(s.dae_port))
            return kKeyDaePort.data();
        if (s.dae_client == nullptr || !address_literal(s.dae_client))
            return kKeyDaeClient.data();
        if (s.dae_secret == nullptr)
            return kKeyDaeSecret.data();
    }
    // A window of 0 would refuse every stamped request; hours would keep
    // replayed requests fresh.
    if (s.dae_time_window < 1 || s.dae_time_window > 86400)
        return kKeyDaeTimeWindow.data();
    if (s.acct_server != nullptr || s.acct_secret != nullptr) {
        if (s.acct_server == nullptr)
            return kKeyAcctServer.data();
        if (s.acct_secret == nullptr)
            return kKeyAcctSecret.data();
    }
    if (!port_in_range(s.acct_port))
        return kKeyAcctPort.data();
    if (s.acct_interim_interval != 0 &&
        (s.acct_interim_interval < SERVICE_INTERIM_MIN || s.acct_interim_interval > 86400 * 7))
        return kKeyAcctInterimInterval.data();
    if (s.acct_timeout < 1 || s.acct_timeout > SERVICE_ACCT_TIMEOUT_MAX)
        return kKeyAcctTimeout.data();
    if (s.nas_identifier != nullptr && strlen(s.nas_identifier) > 253)
        return kKeyNasIdentifier.data();
    if (s.dead_time < 0 || s.dead_time > 86400)
        return kKeyDeadTime.data();
    return nullptr;
}

bool server_complete(const radius_server *server)
{
    return server->server != nullptr && server->secret != nullptr && server->password != nullptr &&
           server->port != 0;
}

} // extern "C"

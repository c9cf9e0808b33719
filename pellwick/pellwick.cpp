// pellwick start-up and its loop over the RADIUS, netlink and service sockets.
#include "pellwick.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "config.h"
#include "driver.h"
#include "log.h"
#include "radius.h"
#include "accounting.h"
#include "dead_servers.h"
#include "dynauth.h"
#include "identity.h"
#include "station.h"
#include "status.h"

namespace {

constexpr const char *kOptNewFormat = "-n";
constexpr const char *kOptDaemon = "-d";
constexpr const char *kOptConfig = "-c";
constexpr const char *kOptStatus = "-s";

constexpr const char *kUsageLines[] = {
    "pellwick - A simple radius authenticator\n",
    "Usage: %s [-n] interface -d \n",
    "\t-n\tUse new MAC address format 'aabbcc-ddeeff' instead of 'AA-BB-CC-DD-EE-FF'\n",
    "\t-c file\tRead the configuration from file instead of /etc/pellwick.conf\n",
    "\t-d\tRun as a daemon'\n",
    "\t-s interface\tPrint the status of the daemon serving interface as JSON\n",
};

constexpr const char *kMsgMissing = "missing mandatory configurations!!";

// Reasons on standard error: under procd the log may be off or unread.
constexpr const char *kMsgConfigUnreadable = "pellwick: cannot read %s: %s\n";
constexpr const char *kMsgNotRegular = "not a regular file";
constexpr const char *kMsgMissingKeys =
    "pellwick: missing mandatory configurations!! (radius_primary_server, "
    "radius_primary_secret and radius_primary_password in %s)\n";
constexpr const char *kMsgDriverUnusable = "pellwick: driver initialization failed on %s\n";
constexpr const char *kMsgNoInterface = "pellwick: no interface %s: %s\n";
constexpr const char *kMsgDetachFailed = "pellwick: cannot detach: %s\n";
constexpr const char *kMsgComingUp = "pellwick revision 2.0 coming up...\n";
constexpr const char *kMsgDriverFailed = "driver inilization failed!!";
constexpr const char *kMsgNetlink = "received netlink messege.\n";

// Built-in defaults, overridden by the configuration file.
constexpr int16_t kDefaultPrimaryPort = 1812;
constexpr int16_t kDefaultRequestRetries = 8;
constexpr int16_t kDefaultReauthTime = 300;
constexpr int16_t kDefaultRequestTimeout = 1;
constexpr int16_t kDefaultRetryTime = 60;
constexpr uint32_t kDefaultLogLevel = 1;
// Room for a burst of 5000 stations registering at once.
constexpr int32_t kDefaultStationMax = 5120;

constexpr const char *kMsgBadService = "pellwick: bad value for %s\n";

// The loop passes at least this often, with nothing readable or due.
constexpr int64_t kIdleTickMs = 1000;

// Set by SIGTERM or SIGINT when a clean stop has work to do.
volatile sig_atomic_t stop_requested;

void on_stop_signal(int)
{
    stop_requested = 1;
}

// Without services that need it the daemon keeps the default: killed at once.
void install_stop_handler(void)
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void clean_stop(void)
{
    accounting_stop();
    exit(0);
}

// The operator services, each off unless configured, on sockets of their
// own so that none of them can hold up authentication. Called after the
// driver is up, before the start-up scan.
// Returns: 0, or -1 when a configured service cannot run (said on standard
// error and in the log); *clean_stop says whether a stop has work to do.
int open_services(const char *ifname, bool *clean_stop)
{
    identity_init(ifname);
    if (dynauth_open() < 0)
        return -1;
    station_hooks hooks = {};
    *clean_stop = accounting_open(&hooks);
    dead_servers_init(&hooks);
    station_set_hooks(&hooks);
    return 0;
}

void watch_services(fd_set *readable, fd_set *writable, int *highest)
{
    status_fds(readable, writable, highest);
    dynauth_fds(readable, highest);
    accounting_fds(readable, highest);
    dead_servers_fds(readable, highest);
}

void serve_services(const fd_set *readable, const fd_set *writable)
{
    status_serve(readable, writable);
    dynauth_readable(readable);
    accounting_readable(readable);
    dead_servers_readable(readable);
}

void tick_services(void)
{
    int64_t now = clock_ms();
    dynauth_tick(now);
    accounting_tick(now);
    dead_servers_tick(now);
    status_tick(now);
}

// Replies feed the dead-server tracking before the station table sees them.
void on_radius_outcome(void *context, void *owner, bool accepted, const radius_reply *reply)
{
    dead_servers_answered(reply->server);
    station_radius_outcome(context, owner, accepted, reply);
}

// The driver knows no station table: its reports are applied here.
void on_driver_station(void *, const uint8_t *mac, int event)
{
    if (event == DRIVER_STATION_LISTED)
        station_listed(mac);
    else
        station_registered(mac);
}

void usage(const char *program)
{
    for (const char *line : kUsageLines)
        fprintf(stderr, line, program);
}

// Closed standard streams are pointed at /dev/null so that a later socket or
// file taking descriptors 0-2 never receives stray error text, and shell
// actions start with sane streams.
void detach(void)
{
    run_as_daemon = 1;
    // Lines buffered so far are the parent's to write, not the child's too.
    log_flush();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, kMsgDetachFailed, strerror(errno));
        exit(1);
    }
    if (pid > 0)
        _exit(0);
    umask(0);
    if (setsid() < 0) {
        fprintf(stderr, kMsgDetachFailed, strerror(errno));
        exit(1);
    }
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    // Born close-on-exec like every other descriptor; the three standard
    // ones made from it must be inherited, and dup2 onto itself would keep
    // the flag (the descriptor is 0 here), so that one is cleared by hand.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (fd == null_fd)
                fcntl(fd, F_SETFD, 0);
            else
                dup2(null_fd, fd);
        }
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
}

void store_defaults(void)
{
    config.primary.port = kDefaultPrimaryPort;
    config.request_retries = kDefaultRequestRetries;
    config.reauth_time = kDefaultReauthTime;
    config.request_timeout = kDefaultRequestTimeout;
    config.retry_time = kDefaultRetryTime;
    config.log_level = kDefaultLogLevel;
    config.station_max = kDefaultStationMax;
    config.services.dae_time_window = SERVICE_DAE_TIME_WINDOW;
    config.services.acct_port = SERVICE_ACCT_PORT;
    config.services.acct_timeout = SERVICE_ACCT_TIMEOUT;
}

[[noreturn]] void main_loop(void)
{
    for (;;) {
        // Lines written since the last wait reach the file before we sleep.
        log_flush();
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int netlink_sock = driver.netlink_sock;
        FD_SET(netlink_sock, &readable);
        int highest = netlink_sock;
        // A family's socket may appear with its first request: asked anew.
        int radius_fds[RADIUS_SOCKETS_MAX];
        unsigned radius_count = radius_sockets(radius_fds, RADIUS_SOCKETS_MAX);
        for (unsigned i = 0; i < radius_count; ++i) {
            FD_SET(radius_fds[i], &readable);
            if (radius_fds[i] > highest)
                highest = radius_fds[i];
        }
        watch_services(&readable, &writable, &highest);
        if (stop_requested)
            clean_stop();
        // Until the earliest timer of any module, so that a retransmission,
        // an interim update or a probe leaves when it is due; at most the
        // one second of the idle tick, whose pass and lines are kept.
        int64_t wait_ms = kIdleTickMs;
        for (int64_t due : {station_next_due(), radius_next_due(), dynauth_next_due(), accounting_next_due(),
                            dead_servers_next_due(), status_next_due()}) {
            if (due < 0)
                continue;
            int64_t until = due - clock_ms();
            wait_ms = until < 0 ? 0 : until < wait_ms ? until : wait_ms;
        }
        timeval limit = {static_cast<time_t>(wait_ms / 1000),
                         static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
        int ready = select(highest + 1, &readable, &writable, nullptr, &limit);
        if (ready < 0 && errno == EINTR && stop_requested)
            clean_stop();
        if (ready < 0) {
            perror("select");
            exit(1);
        }
        if (ready == 0) {
            log_debug("Timeout, no packet received. Try again\n");
        } else {
            bool radius_readable = false;
            for (unsigned i = 0; i < radius_count; ++i)
                radius_readable = radius_readable || FD_ISSET(radius_fds[i], &readable);
            if (radius_readable)
                radius_receive();
            if (FD_ISSET(netlink_sock, &readable)) {
                log_debug(kMsgNetlink);
                netlink_receive();
            }
            serve_services(&readable, &writable);
        }
        process_timeouts();
        radius_tick();
        tick_services();
    }
}

// Opens path for reading when it is a regular file; the open itself does
// not block, whatever the path names.
// Returns: the stream, the caller's to close; null with *why set otherwise.
FILE *open_regular(const char *path, const char **why)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? strerror(EISDIR) : kMsgNotRegular;
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        *why = strerror(errno);
        close(fd);
    }
    return file;
}

} // namespace

extern "C" {

int parse_command_line(int argc, char **argv, command_line *out)
{
    *out = {};
    out->config_path = config_default_path();
    // "-c FILE" stands before the interface, after an optional "-n"; taking
    // it out leaves the positional arguments of the plain command line.
    int config_at = argc > 1 && strcmp(argv[1], kOptNewFormat) == 0 ? 2 : 1;
    int skip = 0;
    if (argc > config_at && strcmp(argv[config_at], kOptConfig) == 0) {
        if (argc <= config_at + 1 || argv[config_at + 1][0] == '\0')
            return -1;
        out->config_path = argv[config_at + 1];
        skip = 2;
        if (argc <= config_at + 2)
            return -1;
    }
    char *args[5] = {argv[0]};
    int count = 0;
    for (int i = 1; i < argc && count < 4; ++i) {
        if (skip > 0 && (i == config_at || i == config_at + 1))
            continue;
        args[++count] = argv[i];
    }
    // Four or more positional arguments never detach, however many there are.
    if (argc - 1 - skip >= 4)
        count = 4;
    if (count < 1)
        return -1;
    if (count == 1) {
        out->ifname = args[1];
        return 0;
    }
    bool new_format = strcmp(args[1], kOptNewFormat) == 0;
    out->mac_format = new_format ? 1 : 0;
    out->ifname = new_format ? args[2] : args[1];
    if (count == 2)
        out->detach = strcmp(args[2], kOptDaemon) == 0;
    else if (count == 3)
        out->detach = strcmp(args[3], kOptDaemon) == 0;
    return 0;
}

int pellwick_main(int argc, char **argv)
{
    // procd reads our standard output line by line.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // "-s IFNAME" asks a running daemon; every other command line is the daemon's.
    if (argc == 3 && strcmp(argv[1], kOptStatus) == 0)
        return status_query(argv[2]);
    command_line line;
    if (parse_command_line(argc, argv, &line) < 0) {
        usage(argv[0]);
        return 1;
    }
    config.ifname = line.ifname;
    config.mac_format = static_cast<int16_t>(line.mac_format);
    store_defaults();
    umask(0);
    // The configuration is read and checked before detaching, so that a
    // daemon that cannot run fails its start with a reason and a status.
    run_as_daemon = line.detach;
    // Only a regular file: a FIFO would block the open for ever, and a
    // directory reads as nothing, which would pass for a file without the
    // mandatory keys.
    const char *why = nullptr;
    FILE *file = open_regular(line.config_path, &why);
    if (file == nullptr) {
        fprintf(stderr, kMsgConfigUnreadable, line.config_path, why);
        return 1;
    }
    if (chdir("/") < 0) {
        fprintf(stderr, "pellwick: cannot change to /: %s\n", strerror(errno));
        fclose(file);
        return 1;
    }
    int read = read_config_stream(file);
    fclose(file);
    if (read < 0)
        return 1;
    if (config.primary.server == nullptr || config.primary.secret == nullptr ||
        config.primary.password == nullptr) {
        fprintf(stderr, kMsgMissingKeys, line.config_path);
        log_debug(kMsgMissing);
        return 1;
    }
    if (const char *key = config_check_services()) {
        fprintf(stderr, kMsgBadService, key);
        log_crit(kMsgBadService, key);
        return 1;
    }
    // A detached daemon that cannot find its interface would die unseen with
    // status 0 in the parent: the start fails here instead.
    if (line.detach && if_nametoindex(config.ifname) == 0) {
        fprintf(stderr, kMsgNoInterface, config.ifname, strerror(errno));
        return 1;
    }
    if (line.detach)
        detach();
    radius_set_outcome_handler(on_radius_outcome, nullptr);
    driver_set_station_handler(on_driver_station, nullptr);
    log_info(kMsgComingUp);
    // Every socket exists before the driver's settle time, as the deny-mode
    // set-up has always been the last step of opening them.
    radius_settings radius = config_radius_settings();
    identity_radius_settings(&radius);
    if (radius_init(&radius) < 0) {
        fprintf(stderr, "pellwick: no RADIUS socket\n");
        return 1;
    }
    if (driver_init(config.ifname) < 0) {
        fprintf(stderr, kMsgDriverUnusable, config.ifname);
        log_debug(kMsgDriverFailed);
        return 1;
    }
    bool wants_clean_stop = false;
    if (open_services(config.ifname, &wants_clean_stop) < 0)
        return 1;
    if (wants_clean_stop)
        install_stop_handler();
    // Only now: the status answers for a daemon whose services run.
    status_open(config.ifname);
    scan_stations();
    main_loop();
}

} // extern "C"

// pellwick start-up and its one-second loop over the RADIUS and netlink sockets.
#include "pellwick.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "driver.h"
#include "log.h"
#include "radius.h"
#include "services.h"
#include "station.h"

namespace {

constexpr const char *kOptNewFormat = "-n";
constexpr const char *kOptDaemon = "-d";

constexpr const char *kUsageLines[] = {
    "pellwick - A simple radius authenticator\n",
    "Usage: %s [-n] interface -d \n",
    "\t-n\tUse new MAC address format 'aabbcc-ddeeff' instead of 'AA-BB-CC-DD-EE-FF'\n",
    "\t-d\tRun as a daemon'\n",
};

constexpr const char *kMsgMissing = "missing mandatory configurations!!";
constexpr const char *kMsgComingUp = "pellwick revision 2.0 coming up...\n";
constexpr const char *kMsgDriverFailed = "driver inilization failed!!";
constexpr const char *kMsgTimeout = "Timeout, no packet received. Try again\n";
constexpr const char *kMsgRadius = "received radius messege.\n";
constexpr const char *kMsgNetlink = "received netlink messege.\n";

// Built-in defaults, overridden by the configuration file.
constexpr int16_t kDefaultPrimaryPort = 1812;
constexpr int16_t kDefaultRequestRetries = 8;
constexpr int16_t kDefaultReauthTime = 300;
constexpr int16_t kDefaultRequestTimeout = 1;
constexpr int16_t kDefaultRetryTime = 60;
constexpr uint32_t kDefaultLogLevel = 1;

constexpr const char *kMsgBadService = "pellwick: bad value for %s\n";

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
    services_stop();
    exit(0);
}

// Replies feed the dead-server tracking before the station table sees them.
void on_radius_outcome(void *context, void *owner, bool accepted, const radius_reply *reply)
{
    services_server_answered(reply->server);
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
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    umask(0);
    if (setsid() < 0)
        exit(1);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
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
    config.services.dae_time_window = SERVICE_DAE_TIME_WINDOW;
    config.services.acct_port = SERVICE_ACCT_PORT;
}

[[noreturn]] void main_loop(void)
{
    for (;;) {
        // Lines written since the last wait reach the file before we sleep.
        log_flush();
        fd_set readable;
        FD_ZERO(&readable);
        int netlink_sock = driver.netlink_sock;
        int radius_sock = radius_socket();
        FD_SET(netlink_sock, &readable);
        FD_SET(radius_sock, &readable);
        int highest = netlink_sock > radius_sock ? netlink_sock : radius_sock;
        services_fds(&readable, &highest);
        if (stop_requested)
            clean_stop();
        timeval limit = {1, 0};
        int ready = select(highest + 1, &readable, nullptr, nullptr, &limit);
        if (ready < 0 && errno == EINTR && stop_requested)
            clean_stop();
        if (ready < 0) {
            perror("select");
            exit(1);
        }
        if (ready == 0) {
            log_debug(kMsgTimeout);
        } else {
            if (FD_ISSET(radius_sock, &readable)) {
                log_info(kMsgRadius);
                radius_receive();
            }
            if (FD_ISSET(netlink_sock, &readable)) {
                log_debug(kMsgNetlink);
                netlink_receive();
            }
            services_readable(&readable);
        }
        process_timeouts();
        radius_tick();
        services_tick();
    }
}

} // namespace

extern "C" {

int parse_command_line(int argc, char **argv, command_line *out)
{
    *out = {};
    int count = argc - 1;
    if (count < 1)
        return -1;
    if (count == 1) {
        out->ifname = argv[1];
        return 0;
    }
    bool new_format = strcmp(argv[1], kOptNewFormat) == 0;
    out->mac_format = new_format ? 1 : 0;
    out->ifname = new_format ? argv[2] : argv[1];
    if (count == 2)
        out->detach = strcmp(argv[2], kOptDaemon) == 0;
    else if (count == 3)
        out->detach = strcmp(argv[3], kOptDaemon) == 0;
    return 0;
}

int pellwick_main(int argc, char **argv)
{
    // procd reads our standard output line by line.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    command_line line;
    if (parse_command_line(argc, argv, &line) < 0) {
        usage(argv[0]);
        return 1;
    }
    config.ifname = line.ifname;
    config.mac_format = static_cast<int16_t>(line.mac_format);
    store_defaults();
    if (line.detach)
        detach();
    else
        umask(0);
    if (chdir("/") < 0)
        return 1;
    if (read_config() < 0)
        return 1;
    if (config.primary.server == nullptr || config.primary.secret == nullptr ||
        config.primary.password == nullptr) {
        log_debug(kMsgMissing);
        return 1;
    }
    if (const char *key = config_check_services()) {
        fprintf(stderr, kMsgBadService, key);
        log_crit(kMsgBadService, key);
        return 1;
    }
    radius_set_outcome_handler(on_radius_outcome, nullptr);
    driver_set_station_handler(on_driver_station, nullptr);
    log_info(kMsgComingUp);
    // Every socket exists before the driver's settle time, as the deny-mode
    // set-up has always been the last step of opening them.
    radius_settings radius = config_radius_settings();
    services_radius_settings(&radius);
    if (radius_init(&radius) < 0)
        return 1;
    if (driver_init(config.ifname) < 0) {
        log_debug(kMsgDriverFailed);
        return 1;
    }
    if (services_init(config.ifname) < 0)
        return 1;
    if (services_want_clean_stop())
        install_stop_handler();
    scan_stations();
    main_loop();
}

} // extern "C"

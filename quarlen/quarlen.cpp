// quarlen: prints the statistics of the access point, one radio, one VAP or
// one station, as the WLAN driver reports them.
#include "quarlen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <netinet/ether.h>
#include <unistd.h>

#include "display.h"
#include "driver.h"
#include "gather.h"

namespace {

constexpr size_t kStdoutBuf = 64 * 1024; // bytes

constexpr const char *kShortOpts = "argwvsi:m:RMhnj?";

constexpr option kLongOpts[] = {
    {"aplevel", no_argument, nullptr, 'a'},      {"radiolevel", no_argument, nullptr, 'r'},
    {"vaplevel", no_argument, nullptr, 'v'},     {"stalevel", no_argument, nullptr, 's'},
    {"ifname", required_argument, nullptr, 'i'}, {"stamacaddr", required_argument, nullptr, 'm'},
    {"recursive", no_argument, nullptr, 'R'},    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, 'j'},         {nullptr, 0, nullptr, 0},
};

constexpr const char *kUsage =
    "\nquarlen v0.1: Display Access Point Statistics.\n\nUsage:\n\n"
    "quarlen [Level] [[-i interface_name] | [-m STA_MAC_Address]] [-R]  \n\n"
    "One of four levels can be selected. The levels are as follows (from \n"
    "the top to the bottom of the hierarchy): \n"
    "Entire Access Point, Radio, VAP and STA. \n"
    "The default is Entire Access Point. Information for sub-levels below \n"
    "the selected level can be displayed by choosing the -R (recursive) \n"
    "option (not applicable for the STA level, where information for a \n"
    "single STA is displayed). \n\n"
    "LEVELS:\n\n"
    "-a or --aplevel\n    Entire Access Point Level (WLAN).\n    No Interface or STA MAC needs to be "
    "provided.\n\n"
    "-r or --radiolevel\n    Radio Level.\n    Radio Interface Name needs to be provided.\n\n"
    "-v or --vaplevel\n    VAP Level.\n    VAP Interface Name needs to be provided.\n\n"
    "-s or --stalevel\n    STA Level.\n    STA MAC Address needs to be provided.\n\n"
    "INTERFACE:\n\n"
    "If Radio Level is selected:\n-i wifiX or --ifname=wifiX\n\n"
    "If VAP Level is selected:\n-i <VAP_name> or --ifname=<VAP_name>\n\n"
    "STA MAC ADDRESS:\n\n"
    "Required if STA Level is selected:\n-m xx:xx:xx:xx:xx:xx or --stamacaddr xx:xx:xx:xx:xx:xx\n\n"
    "OTHER OPTIONS:\n-R or --recursive\n    Recursive display\n-M Mesh stats\n"
    "-n cfg80211 mode only\n"
    "-j or --json\n    JSON display";

constexpr const char *kMsgMultiLevel = "quarlen: Error - Multiple statistics level arguments detected.\n";
// The missing blank is deliberate: the radio level's message has always read so.
constexpr const char *kMsgMultiLevelRadio = "quarlen: Error - Multiple statistics level argumentsdetected.\n";
constexpr const char *kMsgMultiIfname = "quarlen: Error - Multiple interface name arguments detected.\n";
constexpr const char *kMsgMultiMac = "quarlen: Error - Multiple STA MAC address arguments detected.\n";
constexpr const char *kMsgMacLong = "quarlen: Error - %s(): %d Error copying macaddr \n";
constexpr const char *kMsgBadTagN = "quarlen: Error - Invalid tag '-n' for current mode\n";
constexpr const char *kMsgUnrecognized = "quarlen: Error - Unrecognized option.\n";
constexpr const char *kMsgDefaults = "quarlen: No application recognized options. Using defaults: AP level, "
                                     "non-recursive.\nUse -h for help\n\n";
constexpr const char *kWarnApIfname = "quarlen: Warning - Ignoring Interface Name input for AP Level.\n";
constexpr const char *kWarnApMac = "quarlen: Warning - Ignoring STA MAC address input for AP Level.\n";
constexpr const char *kMsgRadioMissing = "quarlen: Error - Radio Interface name not configured.\n";
constexpr const char *kMsgRadioInvalid = "quarlen: Error - Radio Interface name invalid.\n";
constexpr const char *kWarnRadioMac = "quarlen: Warning - Ignoring STA MAC address input for Radio Level.\n";
constexpr const char *kMsgVapMissing = "quarlen: Error - VAP Interface name not configured.\n";
constexpr const char *kMsgVapInvalid = "quarlen: Error - VAP Interface name invalid.\n";
constexpr const char *kWarnVapMac = "quarlen: Warning - Ignoring STA MAC address input for VAP Level.\n";
constexpr const char *kMsgMacMissing = "quarlen: Error - STA MAC address not configured.\n";
constexpr const char *kMsgMacInvalid = "quarlen: Error - STA MAC address not valid.\n";
constexpr const char *kWarnStaIfname = "quarlen: Warning - Ignoring Interface name input for STA Level.\n";
constexpr const char *kWarnStaRecursive =
    "quarlen: Warning - Ignoring recursive display configuration for STA level.\n";
constexpr const char *kMsgNoRadio = "quarlen: Error - Could not find specified radio.\n";
constexpr const char *kMsgNoVap = "quarlen: Error - Could not find specified VAP.\n";
constexpr const char *kMsgNoSta = "quarlen: Error - Could not find specified STA.\n";

constexpr const char *kErrorPrefix = "quarlen: Error - ";

constexpr int kExitUsage = -1;        // 255
constexpr int kExitBadMode = -EINVAL; // 234
constexpr int kExitNoDocument = 1;    // -j only: nothing found or gathered
constexpr size_t kIfnameBuf = sizeof(vap_stats::name);
constexpr size_t kMacTextBuf = sizeof(display_state::mac_text);
static_assert(kIfnameBuf == 16 && kMacTextBuf == 18);

// With -j standard output holds one JSON document, also when there are no
// statistics: the message goes to standard error as in the text mode and,
// without its prefix and line end, into {"error": ...}.
void json_error(const char *msg)
{
    if (strncmp(msg, kErrorPrefix, strlen(kErrorPrefix)) == 0)
        msg += strlen(kErrorPrefix);
    char text[128];
    snprintf(text, sizeof text, "%s", msg);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
    display_error(stdout, text);
}

// The help text is for a reader; a -j caller gets the document alone.
int usage_error(const char *msg)
{
    fputs(msg, stderr);
    if (display.json)
        json_error(msg);
    else
        print_usage();
    return kExitUsage;
}

// A usage error whose message carries no help text.
int plain_error(int status, const char *msg)
{
    fputs(msg, stderr);
    if (display.json)
        json_error(msg);
    return status;
}

// -j is seen before anything else is checked, so that an error found
// earlier on the command line still answers in JSON.
bool json_requested(int argc, char **argv)
{
    bool json = false;
    int saved = opterr;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOpts, kLongOpts, nullptr)) != -1)
        if (c == 'j')
            json = true;
    opterr = saved;
    optind = 0; // both C libraries start the scan afresh
    return json;
}

// Validation failures after the socket context exists release it first.
int usage_error_after_init(const char *msg)
{
    driver_socket_deinit();
    return usage_error(msg);
}

void teardown(void)
{
    stats_hierachy_deinit(&stats_hierachy);
    driver_socket_deinit();
}

// Text mode exits 0 whatever happened here; with -j a run that shows no
// statistics says why in the document and exits non-zero.
int not_shown(const char *msg)
{
    if (msg != nullptr)
        fputs(msg, stderr);
    if (!display.json)
        return 0;
    json_error(msg != nullptr ? msg : "quarlen: Error - Could not gather the selected statistics.\n");
    return kExitNoDocument;
}

// A step either lets the run go on (no value) or ends it with this exit status.
using step_result = std::optional<int>;

// What the command line gave, before it is checked against the level.
struct cmdline {
    char ifname[kIfnameBuf];
    char mac[kMacTextBuf];
    bool level_seen, if_seen, mac_seen, recognized;
    uint8_t recursive;
};

// A large buffer for a file or pipe: a recursive display of a large access
// point is megabytes of text. A terminal keeps its line buffering, so
// warnings and errors still appear in order between the lines.
void buffer_stdout(void)
{
    static char out_buf[kStdoutBuf];
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
}

// -i and -m: each given once, and short enough for its buffer. The over-long
// texts name main, where the options have always been read.
step_result take_value(char *dst, size_t size, bool *seen, const char *twice, const char *too_long, int line)
{
    if (*seen)
        return usage_error(twice);
    if (strlen(optarg) >= size) {
        char msg[64];
        snprintf(msg, sizeof msg, too_long, "main", line);
        return plain_error(kExitUsage, msg);
    }
    strcpy(dst, optarg);
    *seen = true;
    return {};
}

step_result take_option(int c, char **argv, cmdline *cl)
{
    switch (c) {
    case 'a':
    case 'r':
    case 'v':
    case 's':
        if (cl->level_seen)
            return usage_error(c == 'r' ? kMsgMultiLevelRadio : kMsgMultiLevel);
        config.level = c == 'a' ? LEVEL_AP : c == 'r' ? LEVEL_RADIO : c == 'v' ? LEVEL_VAP : LEVEL_STA;
        cl->level_seen = cl->recognized = true;
        return {};
    case 'i':
        cl->recognized = true; // read only when the run goes on
        return take_value(cl->ifname, sizeof cl->ifname, &cl->if_seen, kMsgMultiIfname, kMsgIfnameLong, 3533);
    case 'm':
        cl->recognized = true;
        return take_value(cl->mac, sizeof cl->mac, &cl->mac_seen, kMsgMultiMac, kMsgMacLong, 3552);
    case 'R':
        cl->recursive = 1;
        return {};
    case 'M':
        display.mesh = 1;
        return {};
    case 'j': // taken before the options are read
        return {};
    case 'n':
        if (!driver.ops->cfg80211)
            return plain_error(kExitBadMode, kMsgBadTagN);
        return {};
    case 'h':
        print_usage();
        return 0;
    case '?':
        // An explicit -? asks for help; otherwise getopt_long has said
        // what was wrong, and -j makes that an error.
        if (display.json && strcmp(argv[optind - 1], "-?") != 0)
            return usage_error(kMsgUnrecognized);
        print_usage();
        return 0;
    default: // -g, -w and anything else getopt hands back
        return usage_error(kMsgUnrecognized);
    }
}

step_result read_options(int argc, char **argv, cmdline *cl)
{
    int c;
    while ((c = getopt_long(argc, argv, kShortOpts, kLongOpts, nullptr)) != -1)
        if (step_result end = take_option(c, argv, cl))
            return end;
    return {};
}

// The radio and VAP levels: an interface name the level accepts.
step_result use_ifname(const cmdline &cl, int (*valid)(const char *), const char *missing,
                       const char *invalid, const char *mac_ignored, FILE *notes)
{
    if (!cl.if_seen)
        return usage_error_after_init(missing);
    if (!valid(cl.ifname))
        return usage_error_after_init(invalid);
    quarlen_config_populate(cl.ifname);
    if (cl.mac_seen)
        fputs(mac_ignored, notes);
    return {};
}

// Checks the options against the level and fills the configuration; warns
// (on `notes`) about options the level ignores. Runs after the socket
// context is set up, and a failure releases it.
step_result check_level(const cmdline &cl, FILE *notes)
{
    config.recursive = cl.recursive;
    switch (config.level) {
    case LEVEL_AP:
        if (cl.if_seen)
            fputs(kWarnApIfname, notes);
        if (cl.mac_seen)
            fputs(kWarnApMac, notes);
        break;
    case LEVEL_RADIO:
        return use_ifname(cl, is_radio_ifname_valid, kMsgRadioMissing, kMsgRadioInvalid, kWarnRadioMac,
                          notes);
    case LEVEL_VAP:
        return use_ifname(cl, is_vap_ifname_valid, kMsgVapMissing, kMsgVapInvalid, kWarnVapMac, notes);
    case LEVEL_STA: {
        if (!cl.mac_seen)
            return usage_error_after_init(kMsgMacMissing);
        ether_addr ea;
        if (ether_aton_r(cl.mac, &ea) == nullptr)
            return usage_error_after_init(kMsgMacInvalid);
        memcpy(config.sta_mac, ea.ether_addr_octet, sizeof config.sta_mac);
        if (cl.if_seen)
            fputs(kWarnStaIfname, notes);
        if (cl.recursive)
            fputs(kWarnStaRecursive, notes);
        break;
    }
    }
    return {};
}

// Builds the tree from sysfs and the station lists; a failure tears down.
step_result discover(int sock)
{
    if (sock < 0)
        perror("socket");
    else if (stats_hierachy_init(&stats_hierachy, sock) != HIERARCHY_END_RUN)
        return {};
    teardown();
    return not_shown(display.json ? "quarlen: Error - Could not read the interfaces.\n" : nullptr);
}

int dispatch(int sock)
{
    switch (config.level) {
    case LEVEL_AP:
        aplevel_gather_stats(sock, &stats_hierachy, config.recursive);
        display_begin(stdout);
        aplevel_display_stats(stdout, &stats_hierachy, config.recursive);
        display_end(stdout);
        return 0;
    case LEVEL_RADIO:
        for (radio_rec *r = first_radio(&stats_hierachy); r != nullptr; r = next_radio(r)) {
            if (strncmp(r->s.name, config.ifname, kIfnameBuf) != 0)
                continue;
            if (radiolevel_gather_stats(sock, r, config.recursive) < 0)
                return not_shown(nullptr);
            display_begin(stdout);
            radiolevel_display_stats(stdout, r, config.recursive);
            display_end(stdout);
            return 0;
        }
        return not_shown(kMsgNoRadio);
    case LEVEL_VAP:
        for (radio_rec *r = first_radio(&stats_hierachy); r != nullptr; r = next_radio(r))
            for (vap_rec *v = first_vap(r); v != nullptr; v = next_vap(v)) {
                if (strncmp(v->s.name, config.ifname, kIfnameBuf) != 0)
                    continue;
                if (vaplevel_gather_stats(sock, v, config.recursive) < 0)
                    return not_shown(nullptr);
                display_begin(stdout);
                vaplevel_display_stats(stdout, v, config.recursive);
                display_end(stdout);
                return 0;
            }
        return not_shown(kMsgNoVap);
    case LEVEL_STA:
        for (radio_rec *r = first_radio(&stats_hierachy); r != nullptr; r = next_radio(r))
            for (vap_rec *v = first_vap(r); v != nullptr; v = next_vap(v))
                for (sta_rec *s = first_sta(v); s != nullptr; s = next_sta(s)) {
                    if (memcmp(s->mac, config.sta_mac, sizeof s->mac) != 0)
                        continue;
                    if (nodelevel_gather_stats(sock, s) < 0)
                        return not_shown(nullptr);
                    display_begin(stdout);
                    nodelevel_display_stats(stdout, s);
                    display_end(stdout);
                    return 0;
                }
        return not_shown(kMsgNoSta);
    }
    return 0;
}

} // namespace

extern "C" {

quarlen_config config;
ap_rec stats_hierachy;

void quarlen_config_populate(const char *ifname)
{
    memset(config.ifname, 0, sizeof config.ifname);
    strncpy(config.ifname, ifname, sizeof config.ifname - 1);
}

void print_usage(void)
{
    printf("%s\n", kUsage);
}

int main(int argc, char **argv)
{
    buffer_stdout();
    driver_probe();
    config.level = LEVEL_AP;
    stats_hierachy.hdr.type = STATS_TYPE_AP;
    display.json = json_requested(argc, argv);

    cmdline cl{};
    if (step_result end = read_options(argc, argv, &cl))
        return *end;
    // With -j standard output holds the JSON document alone.
    FILE *notes = display.json ? stderr : stdout;
    if (!cl.recognized)
        fputs(kMsgDefaults, notes);
    driver_socket_init();
    if (step_result end = check_level(cl, notes))
        return *end;
    int sock = driver_socket();
    if (step_result end = discover(sock))
        return *end;
    int status = dispatch(sock);
    teardown();
    return status;
}

} // extern "C"

// Wireless-event walk over routing-netlink datagrams, driver records, and the
// names logged for failed private requests.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "driver.h"
#include "log_capture.h"
#include "mactext.h"

namespace {

// Stations the driver reported, as "<mac text>" for registrations and
// "listed <mac text>" for listings.
std::vector<std::string> registered;

void record_station(void *, const uint8_t *mac, int event)
{
    registered.push_back((event == DRIVER_STATION_LISTED ? "listed " : "") + std::string(mac_text(mac)));
}

using bytes = std::vector<uint8_t>;

// Appends in host byte order, which is what netlink uses for its headers.
void put16(bytes &b, uint16_t v)
{
    b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 2);
}
void put32(bytes &b, uint32_t v)
{
    b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
}
void pad4(bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}

// Twelve bytes are filled in: length, command, address family and the MAC 02:00:00:00:00:last. The
// resize pads with zeros to the 20 that the length field announces.
bytes registered_event(uint8_t last)
{
    bytes e;
    put16(e, 20);
    put16(e, 0x8C03);
    put16(e, 1); // address family
    bytes mac = {0x02, 0, 0, 0, 0, last};
    e.insert(e.end(), mac.begin(), mac.end());
    e.resize(20, 0);
    return e;
}

// text_len is written as given while the event length follows text_bytes, so the two may
// contradict each other. With 200 and 4 the event is 12 bytes long but announces 200 of text. Some
// rows pass other commands, to shape events of a chosen size.
bytes custom_event(uint16_t cmd, uint16_t text_len, size_t text_bytes)
{
    bytes e;
    put16(e, static_cast<uint16_t>(8 + text_bytes));
    put16(e, cmd);
    put16(e, text_len);
    put16(e, 0);
    e.resize(8 + text_bytes, 'T');
    return e;
}

// The length field leaves out the padding: the payload w, l, 0 gives length 7 in an attribute that
// takes up 8 bytes, so that the next one starts on a four-byte boundary.
bytes attribute(uint16_t type, const bytes &payload)
{
    bytes a;
    put16(a, static_cast<uint16_t>(4 + payload.size()));
    put16(a, type);
    a.insert(a.end(), payload.begin(), payload.end());
    pad4(a);
    return a;
}

// The 32 is 16 bytes of message header plus 16 of interface record. attrs must come padded
// already, as attribute() leaves them, because nothing is aligned here.
bytes link_message(uint16_t type, uint32_t ifindex, const bytes &attrs)
{
    bytes m;
    put32(m, static_cast<uint32_t>(32 + attrs.size()));
    put16(m, type);
    put16(m, 0);
    put32(m, 0);
    put32(m, 0);
    // ifinfomsg: family, pad, type, index, flags, change
    m.push_back(0);
    m.push_back(0);
    put16(m, 1);
    put32(m, ifindex);
    put32(m, 0);
    put32(m, 0);
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

bytes cat(std::vector<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct walk_case {
    const char *name;
    bytes datagram;
    std::vector<std::string> stations;
    const char *log_line; // must appear (empty: no check)
    const char *absent;   // must not appear (empty: no check)
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const walk_case &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint32_t kServed = 7;

bytes wireless(std::vector<bytes> events)
{
    return attribute(11, cat(events));
}

const std::vector<walk_case> &walk_cases()
{
    // Two kinds of damage are kept apart. An event that is merely too short for a MAC, such as
    // length 10, is skipped and the next one still registers station 4. A length that cannot be
    // relied on to step forward, such as 4 for an event or 200 for a text of 4 bytes, ends the
    // attribute, so a valid event placed after it is not reached.
    static const std::vector<walk_case> cases = {
        {"registered_station_is_reported",
         link_message(RTM_NEWLINK, kServed, wireless({registered_event(1)})),
         {"02:00:00:00:00:01"},
         "wireless event IWEVREGISTERED\n",
         ""},
        {"every_event_of_every_message_counts",
         cat({link_message(RTM_NEWLINK, kServed, wireless({registered_event(1), registered_event(2)})),
              link_message(RTM_NEWLINK, kServed,
                           cat({attribute(3, {'w', 'l', 0}), wireless({registered_event(3)})}))}),
         {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"},
         "",
         ""},
        {"other_interface_only_logs_newlink",
         link_message(RTM_NEWLINK, kServed + 1, wireless({registered_event(1)})),
         {},
         "RTM_NEWLINK\n",
         "Wireless event"},
        {"dellink_is_logged", link_message(RTM_DELLINK, kServed, {}), {}, "RTM_DELLINK\n", ""},
        {"expired_and_custom_events_register_nothing",
         link_message(RTM_NEWLINK, kServed,
                      wireless({custom_event(0x8C04, 0, 4), custom_event(0x8C02, 4, 4),
                                custom_event(0x8C07, 4, 4), registered_event(9)})),
         {"02:00:00:00:00:09"},
         "wireless event IWEVASSOCREQIE\n[DEBUG]:wireless event IWEVCUSTOM\n",
         ""},
        {"custom_text_past_attribute_ends_it",
         link_message(RTM_NEWLINK, kServed, wireless({custom_event(0x8C02, 200, 4), registered_event(1)})),
         {},
         "wireless event IWEVCUSTOM\n",
         "IWEVREGISTERED"},
        {"short_registered_event_skipped",
         link_message(RTM_NEWLINK, kServed, wireless({custom_event(0x8C03, 0, 2), registered_event(4)})),
         {"02:00:00:00:00:04"},
         "",
         ""},
        {"event_length_four_ends_attribute",
         link_message(RTM_NEWLINK, kServed, wireless({bytes{4, 0, 0x03, 0x8C}, registered_event(1)})),
         {},
         "Wireless event: cmd=0x8c03 len=4\n",
         "IWEVREGISTERED"},
        {"event_longer_than_attribute_ends_it",
         link_message(RTM_NEWLINK, kServed, wireless({bytes{200, 0, 0x03, 0x8C, 1, 0, 2, 0, 0, 0, 0, 1}})),
         {},
         "",
         "IWEVREGISTERED"},
        {"message_longer_than_datagram_ends_walk",
         [] {
             bytes m = link_message(RTM_NEWLINK, kServed, wireless({registered_event(1)}));
             // The message is 56 bytes, 32 plus an attribute of 24, but now claims 60. Nothing of
             // it may be handled, and all 56 bytes are reported as left over.
             m[0] = static_cast<uint8_t>(m.size() + 4);
             return m;
         }(),
         {},
         "netlink: 56 extra bytes in the end of netlink message\n",
         "RTM_NEWLINK"},
        {"message_length_below_header_ends_walk",
         bytes{8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {},
         "netlink: 16 extra bytes in the end of netlink message\n",
         "RTM_NEWLINK"},
        {"trailing_bytes_are_reported",
         cat({link_message(RTM_DELLINK, kServed, {}), bytes(6, 0)}),
         {},
         "netlink: 6 extra bytes in the end of netlink message\n",
         ""},
        {"newlink_without_interface_record_is_skipped",
         [] {
             bytes m;
             // A length of 16 covers the message header and no interface record, so the type can
             // be logged but there is no index to compare with the served one.
             put32(m, 16);
             put16(m, RTM_NEWLINK);
             m.resize(16, 0);
             return m;
         }(),
         {},
         "RTM_NEWLINK\n",
         "Wireless event"},
        {"attribute_length_below_four_ends_attributes",
         link_message(RTM_NEWLINK, kServed, cat({bytes{2, 0, 11, 0}, wireless({registered_event(1)})})),
         {},
         "",
         "Wireless event"},
    };
    return cases;
}

class EventWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(EventWalk, ReportsRegisteredStations)
{
    driver = {};
    driver.ifindex = kServed;
    driver_set_station_handler(record_station, nullptr);
    registered.clear();
    log_capture log(7);
    const walk_case &c = GetParam();
    netlink_handle(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(registered, c.stations);
    if (*c.log_line) {
        EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    }
    if (*c.absent) {
        EXPECT_FALSE(log.contains(c.absent)) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, EventWalk, ::testing::ValuesIn(walk_cases()),
                         [](const ::testing::TestParamInfo<walk_case> &info) {
                             return std::string(info.param.name);
                         });

// Events through a socket pair are drained completely in one call; the empty
// queue that ends the drain is not an error.
TEST(NetlinkReceive, DrainsQueueThenReportsEmpty)
{
    driver = {};
    driver.ifindex = kServed;
    driver_set_station_handler(record_station, nullptr);
    registered.clear();
    int pair[2];
    // A datagram pair keeps message boundaries as a netlink socket does. It is created in blocking
    // mode, so the receive call itself must avoid waiting once the queue is empty, or the test
    // would hang.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    driver.netlink_sock = pair[0];
    for (uint8_t i = 1; i <= 12; ++i) {
        bytes m = link_message(RTM_NEWLINK, kServed, wireless({registered_event(i)}));
        ASSERT_EQ(send(pair[1], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    }
    log_capture log(7);
    netlink_receive();
    EXPECT_EQ(registered.size(), 12u);
    EXPECT_FALSE(log.contains("recvfrom failed")) << log.text();
    close(pair[0]);
    close(pair[1]);
}

TEST(NetlinkReceive, RealFailureIsStillLogged)
{
    driver = {};
    // A descriptor of -1 makes the receive fail with a real error, unlike the empty queue above,
    // and the single log line also shows that the loop stops after it.
    driver.netlink_sock = -1;
    log_capture log(7);
    netlink_receive();
    EXPECT_EQ(log.text(), "[CRIT]:netlink: recvfrom failed\n");
}

// A request on an interface that does not exist fails in the kernel, which
// shows which name the failure is logged under.
struct failure_case {
    int code;
    const char *expected;
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.expected;
}

class PrivateRequestFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(PrivateRequestFailure, IsLoggedUnderItsName)
{
    driver = {};
    driver.ifname = "pwnosuch0";
    // The socket is real, so the request gets as far as the interface lookup in the kernel and
    // fails there.
    driver.ioctl_sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(driver.ioctl_sock, 0);
    log_capture log(7);
    uint8_t data[16] = {};
    EXPECT_EQ(priv_ioctl(GetParam().code, data, 1), -1);
    EXPECT_EQ(log.text(), GetParam().expected);
    close(driver.ioctl_sock);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PrivateRequestFailure,
    ::testing::Values(failure_case{0x8BE0, "[CRIT]:ioctl[IEEE80211_IOCTL_SETPARAM]"},
                      failure_case{0x8BEA, "[CRIT]:ioctl[IEEE80211_IOCTL_ADDMAC]"},
                      failure_case{0x8BEC, "[CRIT]:ioctl[IEEE80211_IOCTL_DELMAC]"},
                      failure_case{0x8BF6, "[CRIT]:ioctl[IEEE80211_IOCTL_FILTERFRAME]"},
                      failure_case{0x8BEB, "[CRIT]:ioctl[unknown???][DEBUG]:Failed ioctl: 0x8beb\n"},
                      failure_case{0x8BF5, "[CRIT]:ioctl[unknown???][DEBUG]:Failed ioctl: 0x8bf5\n"},
                      failure_case{0x8BDF, "[CRIT]:ioctl[unknown???][DEBUG]:Failed ioctl: 0x8bdf\n"}),
    [](const ::testing::TestParamInfo<failure_case> &info) {
        char name[16];
        snprintf(name, sizeof name, "code%X", info.param.code);
        return std::string(name);
    });

// The driver's end of the station-information request, when a test sets a
// reply; every other request goes to the kernel.
const std::vector<uint8_t> *stainfo_reply = nullptr;

// ioctl's request type as this C library declares it (an int on musl, an
// unsigned long on glibc), so the stand-in below matches the declaration.
template <typename Req>
Req ioctl_request_arg(int (*)(int, Req, ...));
// Neither overload is defined, as decltype looks at the return type alone. The second is needed
// where ioctl is declared noexcept, which since C++17 is part of a function's type.
template <typename Req>
Req ioctl_request_arg(int (*)(int, Req, ...) noexcept);
using ioctl_request = decltype(ioctl_request_arg(&::ioctl));

} // namespace

// Defined in the test program, this takes the place of the C library's ioctl for the driver code
// linked in here. Forwarding goes through syscall, because calling ioctl by name would come
// straight back to this function. With stainfo_reply null, everything reaches the kernel.
extern "C" int ioctl(int fd, ioctl_request request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request != PRIV_STAINFO || stainfo_reply == nullptr)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    auto *req = static_cast<iwreq *>(arg);
    // Copies no more than the caller's buffer holds, and the copied size is reported back through
    // the same length field that announced the buffer's size.
    size_t n = std::min<size_t>(stainfo_reply->size(), req->u.data.length);
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (n > 0)
        memcpy(req->u.data.pointer, stainfo_reply->data(), n);
    req->u.data.length = static_cast<uint16_t>(n);
    return 0;
}

namespace {

// A reply of n minimal entries for MACs 02:00:00:00:00:01 onwards.
std::vector<uint8_t> stainfo_entries(int n)
{
    std::vector<uint8_t> out;
    for (int i = 1; i <= n; ++i) {
        std::vector<uint8_t> entry(STAINFO_ENTRY_MIN, 0);
        // The entry announces its own size in its first two bytes, in host byte order.
        uint16_t len = STAINFO_ENTRY_MIN;
        memcpy(entry.data(), &len, 2);
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(i)};
        memcpy(entry.data() + STAINFO_MAC_OFFSET, mac, 6);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

struct listing_case {
    const char *name;
    int entries;    // in the driver's reply
    int asked;      // last MAC byte asked about
    int associated; // what the answer must be
};

void PrintTo(const listing_case &c, std::ostream *os)
{
    *os << c.name;
}

class Association : public ::testing::TestWithParam<listing_case> {};

// 69 entries fill the reply buffer: a station past them is unknown, not gone.
TEST_P(Association, TellsGoneFromUnknown)
{
    driver = {};
    driver.ifname = "pwtest0";
    driver.ioctl_sock = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> reply = stainfo_entries(GetParam().entries);
    // reply is a local, so the pointer has to be cleared before the test returns; left set, a
    // later station request would read freed memory.
    stainfo_reply = &reply;
    log_capture log(1);
    // Drops any list remembered from the previous row, so the answer comes from this reply. It is
    // called once more at the end so that made-up stations do not reach later tests.
    station_list_invalidate();
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(GetParam().asked)};
    EXPECT_EQ(station_is_associated(mac), GetParam().associated);
    stainfo_reply = nullptr;
    station_list_invalidate();
    close(driver.ioctl_sock);
}

// With 3 entries a missing station is known to be gone and gives 0. With 69 the reply may have
// been cut, so station 70 gives -1, while station 69 in the same full reply is still found and
// gives 1.
INSTANTIATE_TEST_SUITE_P(Replies, Association,
                         ::testing::Values(listing_case{"listed_in_short_reply", 3, 2, 1},
                                           listing_case{"missing_from_short_reply", 3, 9, 0},
                                           listing_case{"empty_reply", 0, 9, 0},
                                           listing_case{"listed_in_full_reply", 69, 69, 1},
                                           listing_case{"missing_from_full_reply", 69, 70, -1}),
                         [](const ::testing::TestParamInfo<listing_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(StationList, FailedRequestGivesEmptyList)
{
    driver = {};
    driver.ifname = "pwnosuch0";
    driver.ioctl_sock = socket(AF_INET, SOCK_DGRAM, 0);
    log_capture log(7);
    station_list list;
    // A non-zero start value, so that the 0 expected below must have been written by the failing
    // call.
    list.count = 3;
    EXPECT_EQ(get_station_list(&list), -1);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(log.text(), "[CRIT]:unable to get station information\n");
    EXPECT_FALSE(list.complete);
    // Nothing is known of any station after a failed request.
    station_list_invalidate();
    uint8_t mac[6] = {};
    EXPECT_EQ(station_is_associated(mac), -1);
    close(driver.ioctl_sock);
}

} // namespace

// Disconnect- and CoA-Requests: which are answered, with what, and which
// are dropped without a word, as RFC 5176 has it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "dae.h"
#include "radius_wire.h"
#include "wire_packets.h"

namespace {

// Feeds hand-built Disconnect- and CoA-Requests to dae_handle() and checks the answer bytes, the
// handler calls and the drop counters. The fixture holds one server: configure() refills the
// settings and initialises it again, and handle() passes in one datagram with its source and both
// clocks. The static handler finds the fixture through the context pointer, notes the call and
// accepts one station. Two tables cover requests that are answered and requests that are dropped;
// the later tests send sequences with a moving clock, so there the order of calls and the times
// matter.
const std::string kSecret = "daesecret";
// The one station the handler accepts. Requests name it as 02-11-22-33-44-55, or as 021122-334455
// when mac_format is 1.
const uint8_t kKnown[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Fixed wall time in seconds, so the edges of the 300-second window are exact: a stamp of kWall -
// 300 is answered, kWall - 301 is dropped as stale.
const time_t kWall = 1800000000;
const char kCalledStation[] = "02-AA-BB-CC-DD-EE:Guest Net";

// The port is given in host order. The result of inet_pton is not checked, so pass a valid IPv4
// literal; anything else leaves the address zero.
sockaddr_in endpoint(const char *address, uint16_t port)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    return sin;
}

// One handler invocation. The MAC is copied out, so checks after dae_handle() has returned do not
// depend on the pointer the handler was given.
struct call {
    int kind;
    bytes mac;
};

bool only_local_10_0_0_9(int family, const void *address)
{
    in_addr mine;
    inet_pton(AF_INET, "10.0.0.9", &mine);
    return family == AF_INET && memcmp(address, &mine, 4) == 0;
}

class Dae : public ::testing::Test {
protected:
    dae_server server;
    dae_settings settings = {};
    std::vector<call> calls;
    sockaddr_in client = endpoint("192.0.2.7", 40000);

    void SetUp() override { configure(); }

    // Starts the server over with the given settings. The drop loop expects a count of exactly 1
    // after each call, so dae_init() has to reset the counters. The calls vector is left alone;
    // loops that check it clear it themselves.
    void configure(int mac_format = 0, bool require = false, const char *nasid = "ap-hall",
                   bool require_timestamp = false)
    {
        // Clears what an earlier call or a test has set, so no field carries over into the next
        // case.
        settings = {};
        // The client field must also hold a sockaddr_in6, so the shorter IPv4 form is copied into
        // its leading bytes.
        memcpy(&settings.client, &client, sizeof client);
        settings.secret = kSecret.c_str();
        settings.require_message_authenticator = require;
        settings.time_window = 300;
        settings.mac_format = mac_format;
        settings.nas_identifier = nasid;
        settings.is_local = only_local_10_0_0_9;
        settings.called_station = kCalledStation;
        settings.require_event_timestamp = require_timestamp;
        dae_init(&server, &settings, handler, this);
    }

    // The return value picks the answer: true leads to an ACK, false to a NAK with Error-Cause
    // 503. The call is noted before the comparison, so a request for an unknown station counts as
    // acted on as well.
    static bool handler(void *context, int kind, const uint8_t mac[6])
    {
        auto *self = static_cast<Dae *>(context);
        self->calls.push_back({kind, bytes(mac, mac + 6)});
        return memcmp(mac, kKnown, 6) == 0;
    }

    // now is a running clock in milliseconds, wall the time of day in seconds that Event-Timestamp
    // is compared with. A drop makes dae_handle() return 0, which comes back as an empty vector.
    bytes handle(const bytes &request, const sockaddr_in &from, int64_t now = 10000, time_t wall = kWall)
    {
        uint8_t out[DAE_ANSWER_MAX];
        size_t n = dae_handle(&server, request.data(), request.size(),
                              reinterpret_cast<const sockaddr *>(&from), now, wall, out, sizeof out);
        return bytes(out, out + n);
    }
    bytes handle(const bytes &request) { return handle(request, client); }
};

// One request and the answer it must get. Code 40 is a Disconnect-Request, answered by 41 (ACK) or
// 42 (NAK); code 43 is a CoA-Request, answered by 44 or 45.
struct answer_case {
    const char *name;
    uint8_t code;
    bytes attrs;
    int mac_format;
    uint8_t answer_code;
    uint32_t error_cause; // 0: an ACK
    bool acted;           // the handler was asked
};

// Joins attributes in the order given. The order matters to callers that check Proxy-State or send
// two Event-Timestamps.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(Dae, AnswersEachCaseWithItsCodeAndErrorCause)
{
    const bytes known_cs = attr_text(31, "02-11-22-33-44-55");
    // Error-Cause 503 has two origins that the last column tells apart: the handler was asked and
    // did not know the station, or the identification was unreadable, contradictory or meant for
    // another access point, and the handler was not asked. 401 is an unsupported attribute, 402 a
    // missing identification, 403 another NAS.
    const answer_case cases[] = {
        {"disconnect by Calling-Station-Id", 40, known_cs, 0, 41, 0, true},
        {"coa by Calling-Station-Id", 43, known_cs, 0, 44, 0, true},
        {"lower-case Calling-Station-Id with colons", 40, attr_text(31, "02:11:22:33:44:55"), 0, 41, 0, true},
        {"User-Name as sent", 40, attr_text(1, "02-11-22-33-44-55"), 0, 41, 0, true},
        {"User-Name in the -n form", 43, attr_text(1, "021122-334455"), 1, 44, 0, true},
        {"User-Name in the other form than sent", 40, attr_text(1, "02-11-22-33-44-55"), 1, 42, 503, false},
        {"unknown station", 40, attr_text(31, "02-11-22-33-44-66"), 0, 42, 503, true},
        {"unknown station, coa", 43, attr_text(31, "02-11-22-33-44-66"), 0, 45, 503, true},
        {"Calling-Station-Id not a MAC", 40, attr_text(31, "hello"), 0, 42, 503, false},
        {"User-Name and Calling-Station-Id disagree", 40, cat({known_cs, attr_text(1, "02-11-22-33-44-66")}),
         0, 42, 503, false},
        {"no identification", 40, attr_text(32, "ap-hall"), 0, 42, 402, false},
        {"no attributes at all", 43, {}, 0, 45, 402, false},
        {"unsupported attribute", 43, cat({known_cs, attr_u32(27, 600)}), 0, 45, 401, false},
        {"NAS-Identifier matches", 40, cat({known_cs, attr_text(32, "ap-hall")}), 0, 41, 0, true},
        {"NAS-Identifier of another", 40, cat({known_cs, attr_text(32, "ap-yard")}), 0, 42, 403, false},
        {"NAS-IP-Address of this access point", 40, cat({known_cs, attr(4, {10, 0, 0, 9})}), 0, 41, 0, true},
        {"NAS-IP-Address of another", 40, cat({known_cs, attr(4, {10, 0, 0, 8})}), 0, 42, 403, false},
        {"NAS-IPv6-Address of another", 40, cat({known_cs, attr(95, bytes(16, 0x20))}), 0, 42, 403, false},
        {"Event-Timestamp inside the window", 40, cat({known_cs, attr_u32(55, kWall - 300)}), 0, 41, 0, true},
        {"Called-Station-Id as sent", 43, cat({known_cs, attr_text(30, "02-aa-bb-cc-dd-ee:Guest Net")}), 0,
         44, 0, true},
        {"Called-Station-Id, the MAC alone", 40, cat({known_cs, attr_text(30, "02:AA:BB:CC:DD:EE")}), 0, 41,
         0, true},
        {"Called-Station-Id of another access point", 43,
         cat({known_cs, attr_text(30, "02-AA-BB-CC-DD-EF:Guest Net")}), 0, 45, 503, false},
        {"Called-Station-Id of another SSID", 40, cat({known_cs, attr_text(30, "02-AA-BB-CC-DD-EE:Staff")}),
         0, 42, 503, false},
        {"Called-Station-Id not a MAC", 40, cat({known_cs, attr_text(30, "ap-yard")}), 0, 42, 503, false},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses identifier 7 and the same clock, so each gets a newly initialised server
        // that remembers nothing of the row before.
        configure(c.mac_format);
        calls.clear();
        bytes request = signed_request(c.code, 7, c.attrs, kSecret);
        bytes answer = handle(request);
        // A dropped request gives an empty vector; stop here before the 20 header bytes are read.
        ASSERT_GE(answer.size(), 20u);
        EXPECT_EQ(answer[0], c.answer_code);
        EXPECT_EQ(answer[1], 7);
        EXPECT_EQ((answer[2] << 8 | answer[3]), static_cast<int>(answer.size()));
        // The Response Authenticator is computed with the request's authenticator in the header,
        // which ties the answer to this one request.
        EXPECT_EQ(bytes(answer.begin() + 4, answer.begin() + 20),
                  authenticator_of(answer, bytes(request.begin() + 4, request.begin() + 20), kSecret));
        auto attrs = attributes_of(answer);
        const bytes *cause = find_attr(attrs, 101);
        // A missing Error-Cause reads as 0, so an ACK row fails if the answer carries a cause
        // other than zero.
        EXPECT_EQ(cause != nullptr ? u32_of(*cause) : 0u, c.error_cause);
        ASSERT_EQ(calls.size(), c.acted ? 1u : 0u);
        if (c.acted) {
            EXPECT_EQ(calls[0].kind, c.code == 40 ? DAE_DISCONNECT : DAE_COA);
        }
    }
}

TEST_F(Dae, AnswerCarriesProxyStatesInOrderAndSignsWhenTheRequestWasSigned)
{
    // The two Proxy-States stand on either side of another attribute, so copying just a leading
    // run of them would lose the second.
    bytes attrs = cat({attr_text(33, "first"), attr_text(31, "02-11-22-33-44-55"), attr_text(33, "second")});
    bytes request = signed_request(40, 9, attrs, kSecret, true);
    bytes answer = handle(request);
    ASSERT_FALSE(answer.empty());
    auto got = attributes_of(answer);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(uint8_t{33}, text_bytes("first")));
    EXPECT_EQ(got[1], std::make_pair(uint8_t{33}, text_bytes("second")));
    // The HMAC of an answer is checked with the request's authenticator in the header, because the
    // answer's own field already holds the Response Authenticator.
    bytes request_auth(request.begin() + 4, request.begin() + 20);
    EXPECT_TRUE(message_authenticator_ok(answer, request_auth, kSecret));

    // Unsigned requests get unsigned answers: a peer that does not sign
    // may not know the attribute.
    bytes plain = handle(signed_request(40, 10, attr_text(31, "02-11-22-33-44-55"), kSecret));
    EXPECT_EQ(find_attr(attributes_of(plain), 80), nullptr);
}

struct drop_case {
    const char *name;
    bytes request;
    sockaddr_in from;
    bool require_ma;
    // Pointer to the counter that must move. It is bound to the fixture's server when the row
    // runs.
    unsigned dae_drops::*counter;
    bool require_timestamp = false;
};

TEST_F(Dae, DropsSilentlyAndCountsWhatCannotBeTrusted)
{
    const bytes cs = attr_text(31, "02-11-22-33-44-55");
    bytes good = signed_request(40, 3, cs, kSecret);
    bytes bad_auth = good;
    bad_auth[4] ^= 1;
    bytes long_field = good;
    // Low byte of Length: the header now claims one byte more than the datagram has.
    long_field[3] += 1;
    bytes signed_req = signed_request(40, 3, cs, kSecret, true);
    bytes bad_ma = signed_req;
    bad_ma[bad_ma.size() - 1] ^= 1;
    // Fix the request authenticator so only the HMAC is wrong.
    bytes fixed = authenticator_of(bad_ma, bytes(16, 0), kSecret);
    // The request authenticator is computed with sixteen zero bytes in its own place and then
    // written to bytes 4 to 19. Without this the row would end as bad_authenticator before the
    // HMAC mattered.
    std::copy(fixed.begin(), fixed.end(), bad_ma.begin() + 4);
    // The second attribute claims 30 bytes and has 3. The packet is signed with that in place, so
    // the walk over the attributes has to find it.
    bytes cut_attr = signed_request(40, 3, cat({cs, {31, 30, 'x'}}), kSecret);

    const drop_case cases[] = {
        {"another source address", good, endpoint("192.0.2.8", 40000), false, &dae_drops::unknown_source},
        {"wrong shared secret", signed_request(40, 3, cs, "other"), client, false,
         &dae_drops::bad_authenticator},
        {"authenticator altered", bad_auth, client, false, &dae_drops::bad_authenticator},
        {"Length beyond the datagram", long_field, client, false, &dae_drops::malformed},
        {"header only half there", bytes(good.begin(), good.begin() + 12), client, false,
         &dae_drops::malformed},
        {"attribute runs past the end", cut_attr, client, false, &dae_drops::malformed},
        {"not a request code", signed_request(1, 3, cs, kSecret), client, false, &dae_drops::malformed},
        {"wrong Message-Authenticator", bad_ma, client, false, &dae_drops::bad_message_authenticator},
        {"Message-Authenticator required, none", good, client, true, &dae_drops::bad_message_authenticator},
        {"Event-Timestamp too old", signed_request(40, 3, cat({cs, attr_u32(55, kWall - 301)}), kSecret),
         client, false, &dae_drops::stale},
        {"Event-Timestamp too far ahead",
         signed_request(40, 3, cat({cs, attr_u32(55, kWall + 301)}), kSecret), client, false,
         &dae_drops::stale},
        // A second stamp could carry a fresh time past a stale first one.
        {"two Event-Timestamps",
         signed_request(40, 3, cat({cs, attr_u32(55, kWall), attr_u32(55, kWall - 3600)}), kSecret), client,
         false, &dae_drops::malformed},
        {"Event-Timestamp required, none", good, client, false, &dae_drops::stale, true},
    };
    for (const drop_case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(0, c.require_ma, "ap-hall", c.require_timestamp);
        calls.clear();
        EXPECT_TRUE(handle(c.request, c.from).empty());
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(server.drops.*c.counter, 1u);
        // Together with the line before, this shows that no second counter moved for the same
        // datagram.
        EXPECT_EQ(dae_drops_total(&server.drops), 1u);
    }
    // Required and present: answered.
    configure(0, true);
    EXPECT_FALSE(handle(signed_req).empty());
    configure(0, false, "ap-hall", true);
    EXPECT_FALSE(handle(signed_request(40, 3, cat({cs, attr_u32(55, kWall)}), kSecret)).empty());
}

TEST_F(Dae, ReplayFromAnyPortIsAnsweredAsTheDuplicateItIsNeverActedOnTwice)
{
    bytes request = signed_request(40, 4, attr_text(31, "02-11-22-33-44-55"), kSecret);
    bytes first = handle(request, client, 10000);
    EXPECT_EQ(server.last_outcome, DAE_ANSWERED);
    // The stored answer comes back byte for byte, and the handler is not asked again.
    EXPECT_EQ(handle(request, client, 12000), first);
    EXPECT_EQ(server.last_outcome, DAE_DUPLICATE);
    // Captured and sent again from other ports of the client's address.
    for (uint16_t port = 40001; port < 40021; ++port)
        EXPECT_EQ(handle(request, endpoint("192.0.2.7", port), 13000), first) << port;
    EXPECT_EQ(calls.size(), 1u);

    // Answers of 16 newer requests push its answer out: still not carried out again.
    for (uint8_t id = 0; id < DAE_CACHE_SIZE; ++id)
        handle(signed_request(43, id, attr_text(31, "02-11-22-33-44-55"), kSecret), client, 14000);
    // The requests just sent were acted on and noted; forget them so the next check sees the
    // replay alone.
    calls.clear();
    // The memory of seen requests outlasts the stored answers. This one is still known but has no
    // answer left, so nothing is sent and it counts as a replay.
    EXPECT_TRUE(handle(request, endpoint("192.0.2.7", 50000), 15000).empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(server.drops.replays, 1u);

    // Past the window it is new again (the Event-Timestamp, when required, stops it there).
    handle(request, client, 10000 + 301000);
    EXPECT_EQ(calls.size(), 1u);

    // Same identifier, new authenticator: a new request.
    handle(signed_request(40, 4, attr_text(31, "02-11-22-33-44-66"), kSecret), client, 400000);
    // The station is unknown to the handler, but being asked is what counts here, so the total
    // rises from 1 to 2.
    EXPECT_EQ(calls.size(), 2u);
}

// Fills the memory of seen requests inside one window. A further request is refused rather than
// pushing out an entry whose replay would then be acted on.
TEST_F(Dae, RequestsBeyondWhatTheWindowCanRememberAreDroppedNotActedOn)
{
    // Wraps after 255 if the table is larger than that; the Proxy-State text still keeps the
    // requests apart.
    uint8_t id = 0;
    for (unsigned i = 0; i < DAE_SEEN_SIZE; ++i) {
        // Proxy-State makes each one another request.
        bytes attrs = cat({attr_text(31, "02-11-22-33-44-55"), attr_text(33, std::to_string(i))});
        ASSERT_FALSE(handle(signed_request(43, id++, attrs, kSecret), client, 1000 + i).empty()) << i;
    }
    bytes one_more = signed_request(43, id, attr_text(31, "02-11-22-33-44-55"), kSecret);
    calls.clear();
    EXPECT_TRUE(handle(one_more, client, 2000).empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(server.drops.no_room, 1u);
    // Once the oldest has left the window there is room again.
    EXPECT_FALSE(handle(one_more, client, 1000 + 301000).empty());
    // At 302000 the first entry, made at 1000, is 301 seconds old and gone. The dropped request
    // was not remembered, so it is acted on now instead of being taken for a replay.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Dae, SummaryAtMostOncePerSecondAndOnlyAfterDrops)
{
    dae_drops out = {};
    EXPECT_FALSE(dae_take_summary(&server, 1000, &out));
    EXPECT_EQ(dae_next_summary(&server), -1) << "nothing dropped: no wake-up";
    bytes good = signed_request(40, 3, attr_text(31, "02-11-22-33-44-55"), kSecret);
    sockaddr_in stranger = endpoint("198.51.100.1", 5000);
    handle(good, stranger, 1000);
    handle(good, stranger, 1100);
    // The first summary need not wait for a second to pass. It also sets the start of the pause:
    // taken at 1200, the next is due at 2200.
    ASSERT_TRUE(dae_take_summary(&server, 1200, &out));
    EXPECT_EQ(out.unknown_source, 2u);
    handle(good, stranger, 1500);
    EXPECT_EQ(dae_next_summary(&server), 2200) << "a second after the last summary";
    EXPECT_FALSE(dae_take_summary(&server, 1900, &out));
    ASSERT_TRUE(dae_take_summary(&server, 2200, &out));
    // Counts start again with each summary: 1 for the drop at 1500, not 3.
    EXPECT_EQ(out.unknown_source, 1u);
    // More than a second has passed, but nothing was dropped since 2200.
    EXPECT_FALSE(dae_take_summary(&server, 5000, &out));
}

TEST_F(Dae, ClientGivenAsIpv6)
{
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(3000);
    inet_pton(AF_INET6, "2001:db8::7", &six.sin6_addr);
    // SetUp() has stored the IPv4 client here; clear the whole field before the longer address
    // goes in.
    settings.client = {};
    memcpy(&settings.client, &six, sizeof six);
    dae_init(&server, &settings, handler, this);
    bytes request = signed_request(43, 1, attr_text(31, "02-11-22-33-44-55"), kSecret);
    uint8_t out[DAE_ANSWER_MAX];
    EXPECT_GT(dae_handle(&server, request.data(), request.size(), reinterpret_cast<const sockaddr *>(&six),
                         1000, kWall, out, sizeof out),
              0u);
    // The same bytes were just answered for the right source, and a duplicate gets its stored
    // answer. A result of 0 therefore shows that the source is checked before the duplicates.
    EXPECT_EQ(dae_handle(&server, request.data(), request.size(), reinterpret_cast<const sockaddr *>(&client),
                         1000, kWall, out, sizeof out),
              0u);
}

} // namespace

// Access-Request bytes and the checks a reply must pass before it moves a
// station, against loopback sockets standing in for the servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "fakes.h"
#include "log_capture.h"
#include "mactext.h"
#include "loopback_servers.h"
#include "md5.h"
#include "radius.h"
#include "station.h"

namespace {

// Checks what the RADIUS client sends and which replies move a station, with loopback sockets as
// servers and a clock the tests set by hand. The fixture registers stations, reads the identifier
// and authenticator of an outstanding request with key_of(), signs a matching packet with reply()
// and hands it in with deliver(). Time passes when a test changes fake_now and calls radius_tick()
// or process_timeouts(). Fixtures built on it add crowds larger than the identifier window, tables
// of refused replies, floods of datagrams and shell actions. Config, stations and clock are
// global, so each test sets them up anew.
const uint8_t kMac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

std::vector<uint8_t> md5_of(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out(16);
    md5_digest(data.data(), data.size(), out.data());
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return {s.begin(), s.end()};
}

// RFC 2865 User-Password hiding, written out independently: c(i) = p(i) xor MD5(S + c(i-1)).
std::vector<uint8_t> hidden(const std::string &password, const std::string &secret,
                            const uint8_t *authenticator)
{
    std::vector<uint8_t> plain = bytes_of(password);
    // Rounds up to whole 16-byte blocks filled with zeros: 8 characters give 16 bytes, 16 stay 16,
    // and 17 give 32.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> out;
    // The first block is mixed with the request authenticator, each later one with the ciphertext
    // block before it.
    std::vector<uint8_t> chain(authenticator, authenticator + 16);
    for (size_t block = 0; block < plain.size(); block += 16) {
        std::vector<uint8_t> input = bytes_of(secret);
        input.insert(input.end(), chain.begin(), chain.end());
        std::vector<uint8_t> pad = md5_of(input);
        for (size_t i = 0; i < 16; ++i)
            out.push_back(plain[block + i] ^ pad[i]);
        chain.assign(out.end() - 16, out.end());
    }
    return out;
}

// What a reply must echo of the request it answers.
struct request_key {
    uint8_t id = 0;
    uint8_t authenticator[16] = {};
};

// Takes the key from the bytes on the wire: identifier at byte 1, authenticator at bytes 4 to 19.
// Unlike the fixture's function of the same name it needs no record in this process, which the
// replay test between two processes depends on.
request_key key_of(const captured_request &req)
{
    request_key key;
    key.id = req.bytes[1];
    memcpy(key.authenticator, req.bytes.data() + 4, 16);
    return key;
}

class Radius : public ::testing::Test {
protected:
    loopback_server primary_server, secondary_server;
    // Grows with every last_request() or drain(). Tests that compare its size count from the start
    // unless they clear it.
    std::vector<captured_request> requests;

    void SetUp() override
    {
        setup_loopback_config(primary_server, secondary_server);
        // A new second for the flood limiter, so earlier tests' lines do not count.
        fake_now = 4999;
        radius_tick();
        fake_now = 5000;
        fake_now_ms = 0;
        driver_calls.clear();
        // The fake driver's records are global too and would otherwise show the test before.
        associated.clear();
    }
    void TearDown() override { teardown_loopback_config(primary_server, secondary_server); }

    // Empties the primary's queue first and then the secondary's, so if both have received
    // something the result is the secondary's last, whatever the order of sending. It uses EXPECT
    // because ASSERT cannot leave a function that returns a value.
    captured_request last_request()
    {
        primary_server.drain("primary", requests);
        secondary_server.drain("secondary", requests);
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? captured_request{} : requests.back();
    }

    // Returns the head of the station list, which is the new station only while no other is
    // registered. Registering also sends the first request, so key_of() works right after it.
    station *register_one()
    {
        station_registered(kMac);
        return config.stations;
    }

    // The station's outstanding request, as the client holds it.
    static request_key key_of(const station *sta)
    {
        request_key key;
        // This is the client's current record. Once a retransmission has left, the key of the
        // earlier request can no longer be read here, so tests that need it save it first.
        const radius_request *req = radius_find(sta);
        EXPECT_NE(req, nullptr);
        if (req != nullptr) {
            key.id = req->identifier;
            memcpy(key.authenticator, req->authenticator, 16);
        }
        return key;
    }

    // A reply to the station's latest request, signed with the given secret.
    std::vector<uint8_t> reply(const station *sta, uint8_t code, const std::vector<uint8_t> &attrs,
                               const std::string &secret, int length_delta = 0)
    {
        return reply(key_of(sta), code, attrs, secret, length_delta);
    }

    // Builds the reply from a saved key, which may belong to an older request or to another
    // process. length_delta changes the Length field before signing, so the authenticator fits the
    // wrong length and the length check alone can refuse the packet.
    std::vector<uint8_t> reply(const request_key &key, uint8_t code, const std::vector<uint8_t> &attrs,
                               const std::string &secret, int length_delta = 0)
    {
        std::vector<uint8_t> packet = {code, key.id, 0, 0};
        size_t length = 20 + attrs.size();
        packet[2] = static_cast<uint8_t>((length + length_delta) >> 8);
        packet[3] = static_cast<uint8_t>(length + length_delta);
        // The digest covers code, identifier, length, request authenticator, attributes and
        // secret, in that order. The packet itself carries the digest where this copy has the
        // request authenticator.
        std::vector<uint8_t> signed_part = packet;
        signed_part.insert(signed_part.end(), key.authenticator, key.authenticator + 16);
        signed_part.insert(signed_part.end(), attrs.begin(), attrs.end());
        signed_part.insert(signed_part.end(), secret.begin(), secret.end());
        std::vector<uint8_t> auth = md5_of(signed_part);
        packet.insert(packet.end(), auth.begin(), auth.end());
        packet.insert(packet.end(), attrs.begin(), attrs.end());
        return packet;
    }

    // A reply that carries a Message-Authenticator: its HMAC is taken with
    // the request authenticator in the header, then the reply is signed.
    // tamper flips a bit of the HMAC after signing the HMAC, before the
    // Response Authenticator, so only the Message-Authenticator is wrong.
    std::vector<uint8_t> reply_with_message_auth(const station *sta, uint8_t code, std::vector<uint8_t> attrs,
                                                 const std::string &secret, bool tamper = false)
    {
        // Where the HMAC value will start inside attrs: past the old content and the two bytes for
        // type and length. With 4 bytes of attributes it is 6.
        size_t at = attrs.size() + 2;
        attrs.insert(attrs.end(), {80, 18});
        // The value has to be zero while the HMAC is taken over the packet.
        attrs.resize(attrs.size() + 16, 0);
        request_key key = key_of(sta);
        // The length is written as a single byte, so the whole packet must stay below 256 bytes.
        // Four bytes of attributes give 20 + 4 + 18 = 42.
        std::vector<uint8_t> packet = {code, key.id, 0, static_cast<uint8_t>(20 + attrs.size())};
        packet.insert(packet.end(), key.authenticator, key.authenticator + 16);
        packet.insert(packet.end(), attrs.begin(), attrs.end());
        uint8_t digest[16];
        hmac_md5(secret.data(), secret.size(), packet.data(), packet.size(), digest);
        memcpy(attrs.data() + at, digest, 16);
        if (tamper)
            attrs[at] ^= 1;
        // Signed last, so the Response Authenticator covers the HMAC as it now stands, altered or
        // not.
        return reply(sta, code, attrs, secret);
    }

    // A reply's source: the port of the loopback server on that address,
    // as a server answers from the port it was sent to.
    sockaddr_in from(const char *address) const
    {
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, address, &at.sin_addr);
        // Used for an address that belongs to neither server, such as 127.0.0.3.
        uint16_t port = 1812;
        if (strcmp(address, "127.0.0.1") == 0)
            port = primary_server.port;
        else if (strcmp(address, "127.0.0.2") == 0)
            port = secondary_server.port;
        at.sin_port = htons(port);
        return at;
    }

    // Hands the packet straight to the reply handler and leaves out the socket. Tests of the
    // receive path send a real datagram and call radius_receive() instead.
    void deliver(const std::vector<uint8_t> &packet, const char *source = "127.0.0.1")
    {
        sockaddr_in at = from(source);
        radius_handle_reply(packet.data(), packet.size(), reinterpret_cast<const sockaddr *>(&at));
    }
};

struct request_case {
    int mac_format;
    const char *user;
    const char *password;
    // Password length after padding to a multiple of 16.
    size_t padded;
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const request_case &c, std::ostream *os)
{
    *os << c.user;
}

class AccessRequest : public Radius, public ::testing::WithParamInterface<request_case> {};

TEST_P(AccessRequest, IsLaidOutByteForByte)
{
    const request_case &c = GetParam();
    config.mac_format = static_cast<int16_t>(c.mac_format);
    // mac_format takes effect through the settings, so they are applied before the station is
    // registered and its request built.
    apply_radius_settings();
    free(config.primary.password);
    config.primary.password = strdup(c.password);
    register_one();
    captured_request req = last_request();
    const std::vector<uint8_t> &b = req.bytes;
    size_t u = strlen(c.user);
    // 20 bytes of header, 2 + u for User-Name, 6 for each of two integer attributes, 2 + padded
    // for the password and 18 for Message-Authenticator. With 17 characters and one block that is
    // 87.
    ASSERT_EQ(b.size(), 36 + u + c.padded + 18);
    EXPECT_EQ(b[0], 1);
    const radius_request *held = radius_find(config.stations);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(b[1], held->identifier);
    EXPECT_EQ((b[2] << 8) | b[3], static_cast<int>(b.size()));
    EXPECT_EQ(0, memcmp(b.data() + 4, held->authenticator, 16));
    std::vector<uint8_t> expected = {1, static_cast<uint8_t>(u + 2)};
    expected.insert(expected.end(), c.user, c.user + u);
    // NAS-Port 1, NAS-Port-Type 19 (wireless 802.11), then type and length of User-Password.
    expected.insert(expected.end(),
                    {5, 6, 0, 0, 0, 1, 61, 6, 0, 0, 0, 19, 2, static_cast<uint8_t>(c.padded + 2)});
    // The authenticator differs from request to request, so the expected ciphertext is worked out
    // from the one in the packet.
    std::vector<uint8_t> hide = hidden(c.password, "primsecret", b.data() + 4);
    expected.insert(expected.end(), hide.begin(), hide.end());
    // Message-Authenticator last: HMAC-MD5 under the secret, over the packet
    // with its own value zeroed.
    std::vector<uint8_t> zeroed = b;
    std::fill(zeroed.end() - 16, zeroed.end(), 0);
    uint8_t mac_value[16];
    hmac_md5("primsecret", 10, zeroed.data(), zeroed.size(), mac_value);
    expected.insert(expected.end(), {80, 18});
    expected.insert(expected.end(), mac_value, mac_value + 16);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), expected);
}

// The passwords of 16 and 17 characters sit on either side of a block: the first must not gain a
// block of padding, the second needs two blocks and with them the chaining.
INSTANTIATE_TEST_SUITE_P(Formats, AccessRequest,
                         ::testing::Values(request_case{0, "0A-1B-2C-3D-4E-5F", "primpass", 16},
                                           request_case{1, "0a1b2c-3d4e5f", "primpass", 16},
                                           request_case{0, "0A-1B-2C-3D-4E-5F", "0123456789abcdef", 16},
                                           request_case{0, "0A-1B-2C-3D-4E-5F", "0123456789abcdefg", 32}),
                         [](const ::testing::TestParamInfo<request_case> &info) {
                             // Test names must be unique. The rows come out as format0_password8,
                             // format1_password8, format0_password16 and format0_password17.
                             return "format" + std::to_string(info.param.mac_format) + "_password" +
                                    std::to_string(strlen(info.param.password));
                         });

TEST_F(Radius, IdentifierCountsUpAndWraps)
{
    // The client files a request under the address of its owner; the value of the variable does
    // not matter.
    int owner = 0;
    // 258 sends pass the wrap of the 8-bit identifier wherever the counter starts. All have the
    // same owner, so each replaces the one before and the window does not fill up.
    for (int i = 0; i < 258; ++i) {
        EXPECT_EQ(radius_send(kMac, RADIUS_PRIMARY, &owner), 1);
        primary_server.drain("primary", requests);
    }
    ASSERT_EQ(requests.size(), 258u);
    // The counter is shared by the whole process: check its steps, not its start.
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].bytes[1], (requests[i - 1].bytes[1] + 1) % 256) << i;
    // The owner is a local variable, so its record has to go before the address stops being valid.
    radius_forget(&owner);
}

// A send that fails on the name lookup returns -1, leaves no record for its owner and uses up no
// identifier.
TEST_F(Radius, UnresolvableServerSendsNothingAndKeepsCounter)
{
    log_capture log(7);
    int owner = 0, other = 0;
    ASSERT_EQ(radius_send(kMac, RADIUS_PRIMARY, &owner), 1);
    int before = last_request().bytes[1];
    free(config.secondary.server);
    // The top-level name .invalid is reserved and does not resolve.
    config.secondary.server = strdup("no-such-host.invalid");
    EXPECT_EQ(radius_send(kMac, RADIUS_SECONDARY, &other), -1);
    EXPECT_EQ(radius_find(&other), nullptr);
    EXPECT_TRUE(log.contains("Can't lookup no-such-host.invalid!\n"));
    secondary_server.drain("secondary", requests);
    // Still just the first request, with both servers' queues read.
    EXPECT_EQ(requests.size(), 1u);
    // The identifier after the failure follows directly on the one before it.
    ASSERT_EQ(radius_send(kMac, RADIUS_PRIMARY, &owner), 1);
    EXPECT_EQ(last_request().bytes[1], (before + 1) % 256);
    radius_forget(&owner);
}

// A retransmission that cannot leave must not void the request before it:
// the server may still answer that one.
TEST_F(Radius, FailedRetransmissionKeepsEarlierRequestValid)
{
    station *sta = register_one();
    // Saved before the failing send, so the reply below is built from the first request and not
    // from whatever the client holds afterwards.
    request_key first = key_of(sta);
    free(config.primary.server);
    config.primary.server = strdup("no-such-host.invalid");
    EXPECT_EQ(radius_send(sta->mac, RADIUS_PRIMARY, sta), -1);
    free(config.primary.server);
    config.primary.server = strdup("127.0.0.1");
    log_capture log(7);
    deliver(reply(first, 2, {}, "primsecret"));
    EXPECT_EQ(sta->state, STA_ACCEPTED) << log.text();
}

TEST_F(Radius, RequestRecordsServerAndTime)
{
    station *sta = register_one();
    const radius_request *req = radius_find(sta);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->server, RADIUS_PRIMARY);
    // Milliseconds made from both parts of the fake clock: 5000 here, and 5007 with 250 ms gives
    // 5007250 below.
    EXPECT_EQ(req->sent_at, 5000 * 1000);
    EXPECT_EQ(0, memcmp(req->mac, kMac, 6));
    fake_now = 5007;
    fake_now_ms = 250;
    EXPECT_EQ(radius_send(sta->mac, RADIUS_SECONDARY, sta), 1);
    fake_now_ms = 0;
    // Looked up again rather than reusing the pointer, as the new send may have replaced the
    // record.
    req = radius_find(sta);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->server, RADIUS_SECONDARY);
    EXPECT_EQ(req->sent_at, 5007 * 1000 + 250);
    EXPECT_EQ(last_request().server, "secondary");
}

// The path of an accept from end to end: the checked reply goes to the outcome handler that the
// setup installed, which changes the station's state and calls the driver.
TEST_F(Radius, AcceptFromPrimaryAuthorizes)
{
    station *sta = register_one();
    deliver(reply(sta, 2, {}, "primsecret"));
    EXPECT_EQ(sta->state, STA_ACCEPTED);
    EXPECT_EQ(driver_calls.back(), std::string("authorize ") + mac_text(kMac));
}

TEST_F(Radius, AcceptFromSecondaryCheckedWithSecondarySecret)
{
    station *sta = register_one();
    // Moves the station's outstanding request from the primary to the secondary, so the
    // secondary's secret now decides.
    radius_send(sta->mac, RADIUS_SECONDARY, sta);
    deliver(reply(sta, 2, {}, "primsecret"), "127.0.0.2");
    EXPECT_EQ(sta->state, STA_WAITING);
    // The refused reply has not used up the request: a correct one is still taken after it.
    deliver(reply(sta, 2, {}, "secsecret"), "127.0.0.2");
    EXPECT_EQ(sta->state, STA_ACCEPTED);
}

TEST_F(Radius, SecondaryOnThePrimarysAddressIsKnownByItsPort)
{
    // One server host, two instances: another port and another secret.
    secondary_server.close_fd();
    // The primary already has a socket on this address, so the new port is the one thing that
    // tells the two servers apart.
    secondary_server.open_on("127.0.0.1");
    free(config.secondary.server);
    config.secondary.server = dup_text("127.0.0.1");
    config.secondary.port = static_cast<int16_t>(secondary_server.port);
    apply_radius_settings();
    station *sta = register_one();
    radius_send(sta->mac, RADIUS_SECONDARY, sta);
    sockaddr_in at = from("127.0.0.1");
    // from() matches the address with the primary first and would give its port, so the
    // secondary's is set by hand.
    at.sin_port = htons(secondary_server.port);
    std::vector<uint8_t> genuine = reply(sta, 2, {}, "secsecret");
    radius_handle_reply(genuine.data(), genuine.size(), reinterpret_cast<const sockaddr *>(&at));
    EXPECT_EQ(sta->state, STA_ACCEPTED);
}

struct refusal_case {
    const char *name;
    // Text that must appear in the log. It proves that the intended check refused the reply, not
    // another one that happened to come earlier.
    const char *log_line;
    // Builds the datagram and its source from a correct accept.
    std::vector<uint8_t> (*make)(Radius &, station *, const char **source);
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedReply : public Radius, public ::testing::WithParamInterface<refusal_case> {
public:
    // Public, because the builders in the table are plain functions outside the class and cannot
    // call the protected reply(). They cast the Radius they are given to this class, which holds
    // because the test passes itself.
    std::vector<uint8_t> sign(station *sta, uint8_t code, std::vector<uint8_t> attrs, int delta = 0)
    {
        return reply(sta, code, attrs, "primsecret", delta);
    }
};

TEST_P(RefusedReply, LeavesStationWaiting)
{
    station *sta = register_one();
    // Starts after the registration, so lines from sending the request are not captured.
    log_capture log(7);
    const char *source = "127.0.0.1";
    std::vector<uint8_t> packet = GetParam().make(*this, sta, &source);
    sockaddr_in at = from(source);
    radius_handle_reply(packet.data(), packet.size(), reinterpret_cast<const sockaddr *>(&at));
    EXPECT_EQ(sta->state, STA_WAITING);
    EXPECT_TRUE(log.contains(GetParam().log_line)) << log.text();
    // Attributes must not be decoded before the reply has passed its checks, as decoding can run
    // actions.
    EXPECT_FALSE(log.contains("Found attribute")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReply,
    ::testing::Values(
        refusal_case{"two_bytes", "Completely invalid radius packet\n",
                     [](Radius &, station *, const char **) {
                         // Too short even for the Length field at bytes 2 and 3.
                         return std::vector<uint8_t>{2, 1};
                     }},
        refusal_case{"short_header", "Completely invalid radius packet\n",
                     [](Radius &r, station *s, const char **) {
                         std::vector<uint8_t> p = static_cast<RefusedReply &>(r).sign(s, 2, {});
                         // One byte short of the 20-byte header.
                         p.resize(19);
                         return p;
                     }},
        refusal_case{"wrong_identifier", "Received faked radius-reply",
                     [](Radius &r, station *s, const char **) {
                         std::vector<uint8_t> p = static_cast<RefusedReply &>(r).sign(s, 2, {});
                         // Adding 77 modulo 256 gives another identifier whatever the first was,
                         // and with one request outstanding no other can match.
                         p[1] = static_cast<uint8_t>(p[1] + 77);
                         return p;
                     }},
        refusal_case{"length_one_too_large", "Given length (21) != real length (20)!\n",
                     [](Radius &r, station *s, const char **) {
                         // Signed for a length of 21, so the authenticator agrees with the header
                         // and the size of the datagram does not.
                         return static_cast<RefusedReply &>(r).sign(s, 2, {}, 1);
                     }},
        refusal_case{"third_address", "received from unknown source address 127.0.0.3",
                     [](Radius &r, station *s, const char **source) {
                         *source = "127.0.0.3";
                         // Correctly signed for the outstanding request; the source address by
                         // itself has to be enough to refuse it.
                         return static_cast<RefusedReply &>(r).sign(s, 2, {});
                     }},
        refusal_case{"wrong_authenticator", "Faked radius response (wrong response-authenticator!)\n",
                     [](Radius &r, station *s, const char **) {
                         std::vector<uint8_t> p = static_cast<RefusedReply &>(r).sign(s, 2, {});
                         // Byte 10 lies in the Response Authenticator, bytes 4 to 19.
                         p[10] ^= 1;
                         return p;
                     }},
        refusal_case{
            "tampered_attribute", "Faked radius response (wrong response-authenticator!)\n",
            [](Radius &r, station *s, const char **) {
                std::vector<uint8_t> p = static_cast<RefusedReply &>(r).sign(s, 2, {18, 4, 'o', 'k'});
                // The attribute starts at byte 20 with type and length, so byte 22 is the 'o' of
                // its text, changed after signing.
                p[22] = 'x';
                return p;
            }}),
    [](const ::testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

TEST_F(Radius, ReplyToStationNotWaitingIsIgnored)
{
    station *sta = register_one();
    // Saved now, because the reject ends the request and key_of() would find nothing for the
    // second reply.
    request_key key = key_of(sta);
    deliver(reply(key, 3, {}, "primsecret"));
    EXPECT_EQ(sta->state, STA_REJECTED);
    log_capture log(7);
    deliver(reply(key, 2, {}, "primsecret"));
    EXPECT_EQ(sta->state, STA_REJECTED);
    EXPECT_TRUE(log.contains(std::string("station ") + mac_text(kMac) + " not expecting any radius reply\n"));
}

// Identifiers are 8 bits: in a crowd no two outstanding requests share one,
// the requests beyond the window leave in order as replies free identifiers,
// and a freed identifier is not the next one used.
TEST_F(Radius, CrowdWaitsInOrderForFreeIdentifiers)
{
    constexpr int crowd = 300;
    constexpr size_t window = RADIUS_IN_FLIGHT_MAX;
    for (int i = 0; i < crowd; ++i) {
        // The number goes into the last two bytes, high byte first: station 299 is 01-2B. The
        // order of the User-Names on the wire then shows the order of registration.
        const uint8_t m[6] = {0x0a, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        station_registered(m);
    }
    primary_server.drain("primary", requests);
    ASSERT_EQ(requests.size(), window);
    std::set<int> ids;
    for (const captured_request &r : requests)
        ids.insert(r.bytes[1]);
    // As many different identifiers as requests, so no two share one.
    EXPECT_EQ(ids.size(), window);

    std::vector<station *> all;
    // The list keeps the order of registration, so all[i] is station i. The checks below index it
    // that way.
    for (station *s = config.stations; s != nullptr; s = s->next)
        all.push_back(s);
    requests.clear();
    std::set<int> freed;
    for (size_t i = 0; i < 3; ++i) {
        // Read before the reply is delivered, since the accept removes the request and its
        // identifier.
        freed.insert(key_of(all[i]).id);
        deliver(reply(all[i], 2, {}, "primsecret"));
        EXPECT_EQ(all[i]->state, STA_ACCEPTED);
    }
    primary_server.drain("primary", requests);
    ASSERT_EQ(requests.size(), 3u);
    // C0 is 192, the first station past the window. Each of the three accepts lets the next one in
    // line go, without waiting for a timer.
    const char *expected[] = {"0A-00-00-00-00-C0", "0A-00-00-00-00-C1", "0A-00-00-00-00-C2"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].user(), expected[i]);
        // A late copy of an old reply would otherwise meet another station's request under the
        // same identifier.
        EXPECT_EQ(freed.count(requests[i].bytes[1]), 0u) << static_cast<int>(requests[i].bytes[1]);
    }
    // A request that had to wait is answered like one that left at once.
    deliver(reply(all[window], 2, {}, "primsecret"));
    EXPECT_EQ(all[window]->state, STA_ACCEPTED);
}

// A crowd of stations, each registered in turn: MAC 0a:00:00:00:hi:lo.
class Crowd : public Radius {
protected:
    std::vector<station *> all;

    static std::string user_of(int i)
    {
        // 17 characters and the terminator. Station 300 becomes 0A-00-00-00-01-2C.
        char text[18];
        snprintf(text, sizeof text, "0A-00-00-00-%02X-%02X", (i >> 8) & 0xff, i & 0xff);
        return text;
    }

    void register_crowd(int count)
    {
        for (int i = 0; i < count; ++i) {
            const uint8_t m[6] = {0x0a, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            station_registered(m);
        }
        // Rebuilt from the whole list, so all[i] is station i as long as nothing was registered
        // before the crowd.
        all.clear();
        for (station *s = config.stations; s != nullptr; s = s->next)
            all.push_back(s);
    }

    // Users of the requests on the wire since the last call, in order.
    std::vector<std::string> sent_users()
    {
        // Drops what was reported earlier, so each call returns just the new requests. The
        // secondary's queue is not read.
        requests.clear();
        primary_server.drain("primary", requests);
        std::vector<std::string> users;
        for (const captured_request &r : requests)
            users.push_back(r.user());
        return users;
    }

    // The stations from up to but not including to, so users(0, 192) is a full window and equal
    // bounds give an empty list.
    static std::vector<std::string> users(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i)
            out.push_back(user_of(i));
        return out;
    }

    // Sets the milliseconds and leaves the second alone, so a test first moves fake_now if a
    // second is to pass. process_timeouts() then handles whatever is due at that moment.
    void tick_at(int ms_into_second)
    {
        fake_now_ms = ms_into_second;
        process_timeouts();
    }
};

// Stations nobody answers hold the window; when their retransmissions come
// due, the requests that never went out leave first, in order, and only the
// identifiers left over carry retransmissions.
TEST_F(Crowd, FirstRequestsLeaveBeforeRetransmissions)
{
    constexpr int window = RADIUS_IN_FLIGHT_MAX;
    register_crowd(300);
    ASSERT_EQ(sent_users(), users(0, window));
    // One request_timeout of the loopback config, so all requests of the first window are due
    // together.
    fake_now += 1;
    tick_at(0);
    std::vector<std::string> expected = users(window, 300);
    // With a window of 192, 108 stations are still waiting. They go first and leave 192 - 108 = 84
    // identifiers, which carry the retransmissions of stations 0 to 83.
    std::vector<std::string> retried = users(0, window - (300 - window));
    expected.insert(expected.end(), retried.begin(), retried.end());
    EXPECT_EQ(sent_users(), expected);
    std::set<int> ids;
    for (int i = window; i < 300; ++i)
        ids.insert(key_of(all[i]).id);
    EXPECT_EQ(ids.size(), size_t{300 - window});

    // A station registered now, with the window full, goes at the next
    // retransmission that comes due, ahead of the stations still waiting.
    const uint8_t late[6] = {0x0a, 0, 0, 0, 0x0f, 0xff};
    station_registered(late);
    // Every identifier is taken, so the new station can only queue.
    EXPECT_EQ(sent_users(), std::vector<std::string>{});
    fake_now += 1;
    tick_at(0);
    std::vector<std::string> next = sent_users();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), "0A-00-00-00-0F-FF");
}

// A backlog that has waited a whole timeout for identifiers counts as
// unanswered: a station registered after it goes at the next retransmission
// due, before the backlog's first requests.
TEST_F(Crowd, StaleBacklogWaitsBehindALaterStation)
{
    constexpr int window = RADIUS_IN_FLIGHT_MAX;
    register_crowd(600);
    ASSERT_EQ(sent_users(), users(0, window));
    fake_now += 1;
    tick_at(0);
    // 408 stations were waiting, more than the window, so their first requests take all of it and
    // no retransmission leaves. 216 are still queued after this.
    EXPECT_EQ(sent_users(), users(window, 2 * window));
    const uint8_t late[6] = {0x0a, 0, 0, 0, 0x0f, 0xff};
    station_registered(late);
    EXPECT_EQ(sent_users(), std::vector<std::string>{});
    fake_now += 1;
    tick_at(0);
    std::vector<std::string> next = sent_users();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), "0A-00-00-00-0F-FF");
    // Then those that wait, in the order they began to wait: the first
    // crowd, whose retransmissions gave way a second ago, before the backlog.
    constexpr int retry_share = RADIUS_IN_FLIGHT_MAX * 3 / 4;
    // The newcomer leads, and 144 of the 192 retransmissions follow it. The stale backlog gets
    // nothing in this round.
    EXPECT_EQ(std::vector<std::string>(next.begin() + 1, next.end()), users(0, retry_share));
}

// Retransmissions alone never take the whole window: with every station
// unanswered a new one still leaves at once, and the retransmissions that had
// to wait go before those that just went.
TEST_F(Crowd, UnansweredStationsLeaveRoomForANewOne)
{
    constexpr int window = RADIUS_IN_FLIGHT_MAX;
    constexpr int retry_share = RADIUS_IN_FLIGHT_MAX * 3 / 4;
    register_crowd(window);
    ASSERT_EQ(sent_users(), users(0, window));
    fake_now += 1;
    tick_at(0);
    // Three quarters of the window: 144 stations are asked again, and 48 identifiers stay free
    // while the last 48 stations wait.
    EXPECT_EQ(sent_users(), users(0, retry_share));

    const uint8_t late[6] = {0x0a, 0, 0, 0, 0x0f, 0xff};
    station_registered(late);
    // Leaves without a tick, on one of the identifiers that the retransmissions had to spare.
    EXPECT_EQ(sent_users(), std::vector<std::string>{"0A-00-00-00-0F-FF"});

    fake_now += 1;
    tick_at(0);
    std::vector<std::string> next = sent_users();
    // Stations 144 to 191, which were due a second ago and gave way; they must lead this round.
    std::vector<std::string> waited = users(retry_share, window);
    ASSERT_GE(next.size(), waited.size());
    EXPECT_EQ(std::vector<std::string>(next.begin(), next.begin() + static_cast<long>(waited.size())),
              waited);
    // The share holds again: 48 that waited and 96 more make 144.
    EXPECT_EQ(next.size(), size_t{retry_share});
}

// A request that waited for an identifier is retransmitted one timeout after
// it left, not when the retransmissions armed after it come due.
TEST_F(Crowd, QueuedRequestRetransmitsOneTimeoutAfterItLeft)
{
    constexpr int window = RADIUS_IN_FLIGHT_MAX;
    register_crowd(window + 1);
    ASSERT_EQ(sent_users(), users(0, window));
    // Half a second later every station but one is answered; the queued one
    // leaves then.
    tick_at(500);
    // Answers stations 0 to 190. Station 191 stays unanswered as a comparison, with a timer that
    // started half a second before that of the queued request.
    for (int i = 0; i < window - 1; ++i)
        deliver(reply(all[i], 2, {}, "primsecret"));
    EXPECT_EQ(sent_users(), users(window, window + 1));
    fake_now += 1;
    tick_at(0);
    // Station 191 was sent at the start and is due after one second. The queued one, sent half a
    // second later, must not go along with it.
    EXPECT_EQ(sent_users(), users(window - 1, window));
    // One millisecond before the queued request has been out for a full second.
    tick_at(499);
    EXPECT_EQ(sent_users(), std::vector<std::string>{});
    tick_at(500);
    EXPECT_EQ(sent_users(), users(window, window + 1));
}

// One reply to judge. Apart from the attribute named here it is correctly signed, so the outcome
// depends on Message-Authenticator alone.
struct message_auth_case {
    const char *name;
    bool required;
    int carried; // 0 none, 1 valid, 2 wrong value, 3 wrong length
    bool admitted;
};

void PrintTo(const message_auth_case &c, std::ostream *os)
{
    *os << c.name;
}

class MessageAuthenticator : public Radius, public ::testing::WithParamInterface<message_auth_case> {};

TEST_P(MessageAuthenticator, DecidesWhetherAReplyCounts)
{
    const message_auth_case &c = GetParam();
    config.require_message_authenticator = c.required;
    // The requirement is part of the client's settings and must be applied before the request goes
    // out.
    apply_radius_settings();
    station *sta = register_one();
    log_capture log(7);
    std::vector<uint8_t> packet;
    if (c.carried == 0)
        packet = reply(sta, 2, {18, 4, 'o', 'k'}, "primsecret");
    else if (c.carried == 3)
        packet = reply(sta, 2, {80, 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "primsecret");
    else
        packet = reply_with_message_auth(sta, 2, {18, 4, 'o', 'k'}, "primsecret", c.carried == 2);
    deliver(packet);
    EXPECT_EQ(sta->state, c.admitted ? STA_ACCEPTED : STA_WAITING) << log.text();
    if (!c.admitted) {
        EXPECT_FALSE(log.contains("Found attribute")) << log.text();
    }
}

// Without the requirement a missing attribute is accepted, but one that is present has to be
// right: a wrong value or length is refused either way.
INSTANTIATE_TEST_SUITE_P(Cases, MessageAuthenticator,
                         ::testing::Values(message_auth_case{"absent_optional", false, 0, true},
                                           message_auth_case{"absent_required", true, 0, false},
                                           message_auth_case{"valid_optional", false, 1, true},
                                           message_auth_case{"valid_required", true, 1, true},
                                           message_auth_case{"wrong_value_optional", false, 2, false},
                                           message_auth_case{"wrong_value_required", true, 2, false},
                                           message_auth_case{"wrong_length_optional", false, 3, false}),
                         [](const ::testing::TestParamInfo<message_auth_case> &info) {
                             return std::string(info.param.name);
                         });

// Two daemons booted to the same clock build their first requests alike in
// everything the clock decides; an accept captured for one must not admit a
// station of the other.
TEST_F(Radius, AcceptReplayedToAnotherProcessIsRefused)
{
    // The request comes from a child process, so its arrival has to be waited for, up to five
    // seconds. It also checks that exactly one datagram came.
    auto wait_request = [&]() {
        pollfd ready = {primary_server.fd, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 5000), 1);
        size_t before = requests.size();
        primary_server.drain("primary", requests);
        EXPECT_EQ(requests.size(), before + 1);
        return requests.back();
    };
    const uint8_t mac_b[6] = {0x0a, 0, 0, 0, 0, 0x0b};
    // Each child starts from a copy of the same parent, with equal clock, settings and identifier
    // counter. What the first child does leaves the parent unchanged, so the second begins from
    // the same state.
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        station_registered(kMac);
        // _exit() rather than exit(), so the child does not run the test program's cleanup or
        // flush output buffers it inherited.
        _exit(0);
    }
    int status = 0;
    waitpid(first, &status, 0);
    captured_request seen = wait_request();

    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        station_registered(mac_b);
        int fd = -1;
        radius_sockets(&fd, 1);
        pollfd ready = {fd, POLLIN, 0};
        // The exit status tells three endings apart: 2 for no reply in time, 1 for an accepted
        // station, 0 for a refused reply. A reply that got lost can thus not pass for a refusal.
        if (poll(&ready, 1, 5000) != 1)
            _exit(2);
        radius_receive();
        _exit(config.stations->state == STA_ACCEPTED ? 1 : 0);
    }
    captured_request victim = wait_request();
    // The identifiers must be equal, or the reply would be refused for that reason and the
    // authenticators would not be put to the test.
    EXPECT_EQ(victim.bytes[1], seen.bytes[1]);
    EXPECT_NE(std::vector<uint8_t>(victim.bytes.begin() + 4, victim.bytes.begin() + 20),
              std::vector<uint8_t>(seen.bytes.begin() + 4, seen.bytes.begin() + 20));

    // The free function is meant here: the request was made in a child, so this process has no
    // record of it.
    std::vector<uint8_t> accept = reply(::key_of(seen), 2, {}, "primsecret");
    // Sent from the primary's own socket, so the source address and port are correct and cannot be
    // what refuses it.
    sendto(primary_server.fd, accept.data(), accept.size(), 0,
           reinterpret_cast<const sockaddr *>(&victim.from), sizeof victim.from);
    waitpid(second, &status, 0);
    // WEXITSTATUS has a meaning only for a child that exited by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the replayed accept admitted the other station";
}

// Replies come from the address a request went to, whatever the server was
// configured as.
TEST_F(Radius, ServerNamedByHostNameIsAnsweredFromItsAddress)
{
    free(config.primary.server);
    config.primary.server = strdup("localhost");
    station *sta = register_one();
    ASSERT_EQ(last_request().bytes.size() > 0, true);
    // The reply carries an address while config holds a name, so the match has to be made on the
    // address the name was resolved to.
    deliver(reply(sta, 2, {}, "primsecret"), "127.0.0.1");
    EXPECT_EQ(sta->state, STA_ACCEPTED);
}

TEST_F(Radius, FloodOfUnknownIdentifiersLogsFirstLinesThenOneSummaryPerSecond)
{
    log_capture log(1);
    // A bare but well-formed header: code 2, identifier 200, Length 20. No request is outstanding,
    // so it fails at the lookup of the identifier.
    std::vector<uint8_t> garbage(20, 0);
    garbage[0] = 2;
    garbage[1] = 200;
    garbage[3] = 20;
    for (int i = 0; i < 1000; ++i)
        deliver(garbage);
    // The loop must wake for the summary once the second is over.
    EXPECT_EQ(radius_next_due(), (static_cast<int64_t>(fake_now) + 1) * 1000);
    fake_now += 1;
    radius_tick();
    for (int i = 0; i < 5; ++i)
        deliver(garbage);
    EXPECT_EQ(radius_next_due(), -1) << "nothing held back: no wake-up";
    fake_now += 1;
    radius_tick();
    std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("Received faked radius-reply 200!\n"); at != std::string::npos;
         at = text.find("Received faked radius-reply 200!\n", at + 1))
        ++lines;
    // Ten lines of the first thousand and all five of the next second.
    EXPECT_EQ(lines, 15u);
    // 1000 datagrams less the 10 that were written out.
    EXPECT_TRUE(log.contains("[CRIT]:990 more unexpected RADIUS datagrams\n")) << text;
    // The quiet second after the flood has nothing to summarise.
    EXPECT_EQ(text.find("more unexpected", text.find("990 more") + 20), std::string::npos) << text;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// One kind of unwanted datagram, with a piece of the line it causes. The piece must fit that kind
// alone, since its occurrences are counted.
struct flood_case {
    const char *name;
    const char *line; // written for each datagram of the kind
    // Builds one datagram of the kind and its source.
    std::vector<uint8_t> (*make)(Radius &, station *, const char **source);
};

void PrintTo(const flood_case &c, std::ostream *os)
{
    *os << c.name;
}

class LineFlood : public Radius, public ::testing::WithParamInterface<flood_case> {
public:
    using Radius::reply;
};

// Every line a datagram from outside can cause is bounded per second, at
// every level, and what was held back is summed up once.
TEST_P(LineFlood, IsBoundedPerSecond)
{
    station *sta = register_one();
    log_capture log(7);
    const char *source = "127.0.0.1";
    // One packet built once and sent 500 times. It is refused each time, so the station's state
    // does not change between repeats.
    std::vector<uint8_t> packet = GetParam().make(*this, sta, &source);
    for (int i = 0; i < 500; ++i)
        deliver(packet, source);
    fake_now += 1;
    radius_tick();
    std::string text = log.text();
    // Ten lines are written in full and the other 490 appear as a number in the summary. Log level
    // 7 is set so that lines of lower importance are counted too.
    EXPECT_EQ(count_of(text, GetParam().line), 10u) << text;
    EXPECT_TRUE(log.contains("[CRIT]:490 more unexpected RADIUS datagrams\n")) << text;
    EXPECT_EQ(sta->state, STA_WAITING);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineFlood,
    ::testing::Values(flood_case{"short", "Completely invalid radius packet\n",
                                 [](Radius &, station *, const char **) {
                                     return std::vector<uint8_t>(5, 1);
                                 }},
                      flood_case{"bad_length", "Invalid packet received",
                                 [](Radius &r, station *s, const char **) {
                                     return static_cast<LineFlood &>(r).reply(s, 2, {}, "primsecret", 1);
                                 }},
                      flood_case{"unknown_source", "received from unknown source address 127.0.0.3",
                                 [](Radius &r, station *s, const char **source) {
                                     *source = "127.0.0.3";
                                     return static_cast<LineFlood &>(r).reply(s, 2, {}, "primsecret");
                                 }},
                      flood_case{"wrong_authenticator", "wrong response-authenticator",
                                 [](Radius &r, station *s, const char **) {
                                     return static_cast<LineFlood &>(r).reply(s, 2, {}, "othersecret");
                                 }},
                      flood_case{"not_expected", "not expecting any radius reply",
                                 [](Radius &r, station *s, const char **) {
                                     // A late answer to a request the station no longer waits for.
                                     std::vector<uint8_t> late =
                                         static_cast<LineFlood &>(r).reply(s, 3, {}, "primsecret");
                                     // The reply has to be built before this, because key_of()
                                     // reads the request that is cancelled here. The station's
                                     // state stays waiting, as the test expects of every kind.
                                     radius_cancel(s);
                                     return late;
                                 }}),
    [](const ::testing::TestParamInfo<flood_case> &info) { return std::string(info.param.name); });

// Arrivals through the socket are logged within the same bound, with their
// own summary.
TEST_F(Radius, ArrivalLinesAreBoundedPerSecond)
{
    register_one();
    // Needed for its sender: that is the address of the client's own socket, where the noise has
    // to go.
    captured_request req = last_request();
    log_capture log(2);
    std::vector<uint8_t> noise(5, 1);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(sendto(primary_server.fd, noise.data(), noise.size(), 0,
                         reinterpret_cast<const sockaddr *>(&req.from), sizeof req.from),
                  5);
    // One call reads everything that is queued. The tick a second later writes the summary for the
    // 90 arrivals that got no line.
    radius_receive();
    fake_now += 1;
    radius_tick();
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "received radius messege.\n"), 10u) << text;
    EXPECT_TRUE(log.contains("[INFO]:90 more radius messages received\n")) << text;
}

TEST_F(Radius, ReplyMessageControlBytesAreEscaped)
{
    station *sta = register_one();
    log_capture log(7);
    // Length 16 is 2 bytes of header and 14 of text. The newline followed by [CRIT]: would look
    // like a log entry of its own if written as it is. The backslash is doubled in the log, so
    // text from the server cannot pass for an escape.
    deliver(reply(sta, 2, {18, 16, 'h', 'i', '\n', '[', 'C', 'R', 'I', 'T', ']', ':', 'x', '\\', 0x1b, '!'},
                  "primsecret"));
    EXPECT_EQ(sta->state, STA_ACCEPTED);
    EXPECT_TRUE(log.contains("Reply-Message: hi\\x0a[CRIT]:x\\\\\\x1b!\n")) << log.text();
    EXPECT_FALSE(log.contains("\n[CRIT]:x")) << log.text();
}

TEST_F(Radius, ChallengeCountsAsReject)
{
    station *sta = register_one();
    // Code 11 is Access-Challenge. No further exchange follows, so the station ends up refused.
    deliver(reply(sta, 11, {}, "primsecret"));
    EXPECT_EQ(sta->state, STA_REJECTED);
}

TEST_F(Radius, EarlierRetransmissionsReplyIsRefused)
{
    station *sta = register_one();
    request_key first = key_of(sta);
    // A retransmission that did leave replaces the request, and the old authenticator no longer
    // counts. This is the counterpart to the failed retransmission, which keeps it.
    radius_send(sta->mac, RADIUS_PRIMARY, sta);
    deliver(reply(first, 2, {}, "primsecret"));
    EXPECT_EQ(sta->state, STA_WAITING);
}

TEST_F(Radius, TruncatedLastAttributeStillAuthorizes)
{
    station *sta = register_one();
    log_capture log(7);
    // The first attribute is whole. The second claims 9 bytes with 3 left, which ends the decoding
    // with an error; the accept stands, because the reply had already passed its authenticator.
    deliver(reply(sta, 2, {18, 5, 'h', 'i', '!', 18, 9, 'x'}, "primsecret"));
    EXPECT_EQ(sta->state, STA_ACCEPTED);
    EXPECT_TRUE(log.contains("Reply-Message: hi!\n"));
    EXPECT_TRUE(log.contains("Error decoding attributes...\n"));
}

// Vendor-specific actions write what the shell received into a file.
class VendorAction : public Radius {
protected:
    std::string dir;
    void SetUp() override
    {
        Radius::SetUp();
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/pellwick-vsa-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
        Radius::TearDown();
    }
    // Appends at the end, so entries stand in the order of the calls, which is also the order the
    // tests expect them to run in. An empty action becomes a null pointer: an entry that matches
    // but has no command.
    void add_action(int vendor, int type, const std::string &action)
    {
        vsa_action *entry = static_cast<vsa_action *>(calloc(1, sizeof(vsa_action)));
        entry->vendor_id = vendor;
        entry->attr_type = type;
        entry->action = action.empty() ? nullptr : strdup(action.c_str());
        vsa_action **tail = &config.vsa_list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = entry;
    }
    // "echo NAME >> out" records which entry ran and with what number.
    std::string writer(const std::string &name) { return "echo " + name + " >> " + dir + "/out; echo"; }
    // An empty result also covers a file that does not exist, which is how a test sees that no
    // action ran. At most 511 bytes are read.
    std::string ran()
    {
        FILE *f = fopen((dir + "/out").c_str(), "r");
        if (f == nullptr)
            return "";
        char buf[512] = {};
        size_t got = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        return std::string(buf, got);
    }
    // A Vendor-Specific attribute of 12 bytes: 2 of header, 4 of vendor number and a sub-attribute
    // of 6 with a 4-byte value, high byte first. The number is made unsigned before shifting, so
    // -42 travels as its two's complement.
    static std::vector<uint8_t> vsa(uint32_t vendor, uint8_t type, int32_t number)
    {
        uint32_t n = static_cast<uint32_t>(number);
        return {26,
                12,
                static_cast<uint8_t>(vendor >> 24),
                static_cast<uint8_t>(vendor >> 16),
                static_cast<uint8_t>(vendor >> 8),
                static_cast<uint8_t>(vendor),
                type,
                6,
                static_cast<uint8_t>(n >> 24),
                static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
    }
};

TEST_F(VendorAction, MatchingEntriesRunWithTheNumber)
{
    // The number is appended to the action as a last argument. After sh -c and its script the
    // first argument is $0, so the file shows what was passed.
    add_action(70000, 5, "sh -c 'echo \"five $0\" >> " + dir + "/out'");
    // Must not run, as its type is 6. The bare echo at the end of writer() would take the appended
    // number and keep it out of the file.
    add_action(70000, 6, writer("six"));
    // The entry without a command is passed over and does not stop the one behind it.
    add_action(70000, 5, "");
    add_action(70000, 5, "sh -c 'echo \"again $0\" >> " + dir + "/out'");
    station *sta = register_one();
    deliver(reply(sta, 2, vsa(70000, 5, -42), "primsecret"));
    EXPECT_EQ(sta->state, STA_ACCEPTED);
    EXPECT_EQ(ran(), "five -42\nagain -42\n");
}

TEST_F(VendorAction, NumberIsPassedInDecimal)
{
    add_action(9, 1, "sh -c 'echo \"$0\" > " + dir + "/out'");
    station *sta = register_one();
    deliver(reply(sta, 2, vsa(9, 1, 0x01020304), "primsecret"));
    // 0x01020304 is 16909060, which also shows the byte order.
    EXPECT_EQ(ran(), "16909060\n");
}

// The reply names vendor 2, but the first entry in the list belongs to vendor 1, so the second
// entry is not run. The accept itself is not affected.
TEST_F(VendorAction, SecondVendorAfterFirstNeverRuns)
{
    add_action(1, 1, writer("a"));
    add_action(2, 1, writer("b"));
    station *sta = register_one();
    deliver(reply(sta, 2, vsa(2, 1, 1), "primsecret"));
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(sta->state, STA_ACCEPTED);
}

TEST_F(VendorAction, UnauthenticatedReplyRunsNothing)
{
    add_action(9, 1, writer("x"));
    station *sta = register_one();
    // Signed with another secret, so the reply fails its check before the attribute is looked at.
    std::vector<uint8_t> packet = reply(sta, 2, vsa(9, 1, 1), "wrongsecret");
    deliver(packet);
    EXPECT_EQ(ran(), "");
}

TEST_F(VendorAction, CommandThatDoesNotFitIsSkippedNotCut)
{
    // 256-byte command buffer: this action alone nearly fills it.
    std::string action = writer("long") + " " + std::string(200, 'x');
    add_action(9, 1, action);
    add_action(9, 1, writer("short"));
    station *sta = register_one();
    log_capture log(7);
    deliver(reply(sta, 2, vsa(9, 1, 7), "primsecret"));
    // A command cut to fit would still have run its beginning and written "long". Its absence
    // shows that the entry was left out whole, and "short" that the list went on.
    EXPECT_EQ(ran(), "short\n");
    EXPECT_TRUE(log.contains("too long, skipped"));
}

// The type a signal handler may write to; volatile makes the test read it again after each signal.
volatile sig_atomic_t signals_caught;

// As with system(): an interrupt or quit sent while the action runs (from
// the terminal, here from the action itself) is the shell's business and
// never reaches the daemon's handlers, which are back once it has ended.
TEST_F(VendorAction, InterruptAndQuitWhileTheActionRunsPassTheDaemonBy)
{
    signals_caught = 0;
    struct sigaction count = {};
    count.sa_handler = [](int) { signals_caught = signals_caught + 1; };
    sigemptyset(&count.sa_mask);
    struct sigaction old_int, old_quit;
    // Signal handlers belong to the whole process, so the old ones are kept and put back at the
    // end.
    sigaction(SIGINT, &count, &old_int);
    sigaction(SIGQUIT, &count, &old_quit);
    // The parent of the shell is this test process, so the action signals the process that is
    // waiting for it. "signalled" is written afterwards, which shows that the shell got past both
    // kills.
    add_action(9, 1, "kill -INT $PPID; kill -QUIT $PPID; " + writer("signalled"));
    station *sta = register_one();
    deliver(reply(sta, 2, vsa(9, 1, 1), "primsecret"));
    EXPECT_EQ(ran(), "signalled\n");
    EXPECT_EQ(signals_caught, 0);
    // raise() returns after the handler has run, so the count can be checked directly. It reaches
    // 2 only if both handlers are in place again after the action.
    raise(SIGINT);
    raise(SIGQUIT);
    EXPECT_EQ(signals_caught, 2);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
}

class Ipv6Server : public Radius, public ::testing::WithParamInterface<const char *> {};

// An IPv6 server, bare or in brackets: the request leaves from the IPv6
// socket and only a reply from that address counts.
TEST_P(Ipv6Server, IsAskedAndAnsweredOverIpv6)
{
    // Takes the primary's place for this test. The IPv4 socket from the setup stays open, and its
    // address serves below as a wrong source.
    loopback_server v6;
    v6.open_on6("::1");
    free(config.primary.server);
    config.primary.server = strdup(GetParam());
    config.primary.port = v6.port;
    apply_radius_settings();
    station *sta = register_one();
    std::vector<captured_request> got;
    v6.drain("v6", got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].user(), "0A-1B-2C-3D-4E-5F");
    int fds[RADIUS_SOCKETS_MAX];
    EXPECT_EQ(radius_sockets(fds, RADIUS_SOCKETS_MAX), 2u); // the secondary is IPv4

    log_capture log(7);
    // Signed with the right key and secret, but from the IPv4 address the request did not go to.
    deliver(reply(sta, 2, {}, "primsecret"), "127.0.0.1");
    EXPECT_EQ(sta->state, STA_WAITING);
    EXPECT_TRUE(log.contains("received from unknown source address 127.0.0.1")) << log.text();
    std::vector<uint8_t> accept = reply(sta, 2, {}, "primsecret");
    // Sent from the IPv6 server's own socket to the sender of the request, so this reply takes the
    // real path through radius_receive().
    ASSERT_EQ(sendto(v6.fd, accept.data(), accept.size(), 0, reinterpret_cast<const sockaddr *>(&got[0].from),
                     sizeof(sockaddr_in6)),
              static_cast<ssize_t>(accept.size()));
    radius_receive();
    EXPECT_EQ(sta->state, STA_ACCEPTED) << log.text();
    v6.close_fd();
}

INSTANTIATE_TEST_SUITE_P(Names, Ipv6Server, ::testing::Values("::1", "[::1]"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Names of tests may hold letters and digits but no colons or
                             // brackets, so the address itself cannot be used.
                             return std::string(info.param[0] == '[' ? "bracketed" : "bare");
                         });

// A reply may be as long as a RADIUS packet can be, well past 1025 bytes.
TEST_F(Radius, LongReplyIsReadWhole)
{
    station *sta = register_one();
    captured_request req = last_request();
    std::vector<uint8_t> attrs;
    // An attribute's length is a single byte, so a long reply needs many of them: 15 of 255 bytes
    // and the header make 3845, under the RADIUS limit of 4096.
    for (int i = 0; i < 15; ++i) {
        attrs.insert(attrs.end(), {18, 255});
        attrs.resize(attrs.size() + 253, 'm');
    }
    std::vector<uint8_t> packet = reply(sta, 2, attrs, "primsecret");
    ASSERT_EQ(packet.size(), 20u + 15 * 255);
    ASSERT_EQ(sendto(primary_server.fd, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr *>(&req.from), sizeof req.from),
              static_cast<ssize_t>(packet.size()));
    log_capture log(7);
    radius_receive();
    EXPECT_EQ(sta->state, STA_ACCEPTED) << log.text();
}

// The same accept as elsewhere, but through the socket instead of deliver(), so reading the
// datagram and its source address is covered too.
TEST_F(Radius, ReceiveReadsDatagramFromSocket)
{
    station *sta = register_one();
    captured_request req = last_request();
    std::vector<uint8_t> packet = reply(sta, 2, {}, "primsecret");
    ASSERT_EQ(sendto(primary_server.fd, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr *>(&req.from), sizeof req.from),
              static_cast<ssize_t>(packet.size()));
    radius_receive();
    EXPECT_EQ(sta->state, STA_ACCEPTED);
}

} // namespace

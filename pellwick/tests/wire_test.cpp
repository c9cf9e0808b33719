// Shared RADIUS pieces: MAC texts, attribute limits, Message-Authenticator
// checks, identification attributes, and dead servers with their probes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "nas_identity.h"
#include "net.h"
#include "radius_wire.h"
#include "server_health.h"
#include "wire_packets.h"

namespace {

// Checks the RADIUS helpers by building packets with them and comparing the result with bytes,
// hashes and HMACs that wire_packets.h works out separately. The address tests use literals and
// the loopback route, so no name lookup is involved. The server health tests pass the time in as
// milliseconds, which lets them step through dead times and probes without waiting. Packets follow
// a fixed order: begin, put the attributes, finish, and sign last.
const uint8_t kMac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// Copies only the part in use, up to len, not the whole buffer.
bytes packet_bytes(const radius_packet &pkt)
{
    return bytes(pkt.data, pkt.data + pkt.len);
}

// A text is valid with twelve hex digits and at most one separator between two pairs. Separators
// may be missing at some places, as in 0a1b2c-3d4e5f, but not doubled, leading, trailing or inside
// a pair, as in 0A1-B2C3D4E5F.
TEST(RadiusMac, ParsesTheFormsServersWrite)
{
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"0A-1B-2C-3D-4E-5F", true},
        {"0a:1b:2c:3d:4e:5f", true},
        {"0a1b2c3d4e5f", true},
        {"0a1b2c-3d4e5f", true},
        {"0a1b.2c3d.4e5f", true},
        {"0A-1B-2C-3D-4E", false},
        {"0A-1B-2C-3D-4E-5F-60", false},
        {"0A--1B2C3D4E5F", false},
        {"-0A1B2C3D4E5F", false},
        {"0A1B2C3D4E5F-", false},
        {"0A-1B-2C-3D-4E-5G", false},
        {"0A1-B2C3D4E5F", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Zeroed for each case, so an address left over from the previous one cannot pass the
        // comparison.
        uint8_t mac[6] = {};
        bool ok = radius_parse_mac(reinterpret_cast<const uint8_t *>(c.text), strlen(c.text), mac);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(mac, kMac, 6), 0);
        }
    }
    // 17 characters and the terminator; the shorter form with a single dash fits as well.
    char text[18];
    radius_mac_dashes(kMac, text);
    EXPECT_STREQ(text, "0A-1B-2C-3D-4E-5F");
    // Format 1 is lower case with one dash in the middle; format 0 is the same text as
    // radius_mac_dashes gives.
    radius_mac_user_name(kMac, 1, text);
    EXPECT_STREQ(text, "0a1b2c-3d4e5f");
    radius_mac_user_name(kMac, 0, text);
    EXPECT_STREQ(text, "0A-1B-2C-3D-4E-5F");
}

TEST(RadiusPacket, AttributeTooLongOrPastTheEndMarksOverflow)
{
    radius_packet pkt;
    radius_packet_begin(&pkt, 4, 1);
    // The length octet counts its own 2-byte header, so 255 - 2 = 253 is the longest value. The
    // packet then has 20 + 255 = 275 bytes.
    std::string max(253, 'x');
    radius_put_text(&pkt, 18, max.c_str());
    EXPECT_FALSE(pkt.overflow);
    EXPECT_EQ(pkt.len, 20u + 255u);
    radius_put_text(&pkt, 18, (max + "x").c_str());
    EXPECT_TRUE(pkt.overflow);
    // A refused attribute leaves the length alone, so no half-written attribute ends up in the
    // packet.
    EXPECT_EQ(pkt.len, 20u + 255u);

    // Beginning again clears the overflow flag; otherwise the loop below would not add anything.
    radius_packet_begin(&pkt, 4, 1);
    while (!pkt.overflow)
        radius_put_text(&pkt, 18, max.c_str());
    EXPECT_LE(pkt.len, RADIUS_PACKET_MAX);
}

TEST(RadiusPacket, MessageAuthenticatorValidAbsentOrWrong)
{
    const std::string secret = "s3cret";
    bytes auth(16, 0x5a);
    radius_packet pkt;
    radius_packet_begin(&pkt, 2, 7);
    radius_put_text(&pkt, 18, "hi");
    // Reserves the attribute and returns where its value goes. The HMAC covers the whole datagram
    // including the length in the header, so signing waits until the packet is finished.
    size_t at = radius_put_message_authenticator(&pkt);
    radius_packet_finish(&pkt);
    radius_sign_message_authenticator(&pkt, at, auth.data(), secret.c_str());
    bytes signed_bytes = packet_bytes(pkt);
    EXPECT_TRUE(message_authenticator_ok(signed_bytes, auth, secret));
    // The check has three results: 1 for a valid attribute, 0 when there is none, and -1 when it
    // is wrong, repeated or of the wrong size.
    EXPECT_EQ(radius_check_message_authenticator(pkt.data, pkt.len, auth.data(), secret.c_str()), 1);
    EXPECT_EQ(radius_check_message_authenticator(pkt.data, pkt.len, auth.data(), "other"), -1);
    // The authenticator is part of what is signed, so a reply held against another request fails
    // even with the right secret.
    bytes other_auth(16, 0x5b);
    EXPECT_EQ(radius_check_message_authenticator(pkt.data, pkt.len, other_auth.data(), secret.c_str()), -1);

    bytes twice = signed_bytes;
    // The attribute was put last, so its value is the final 16 bytes. A second one is refused even
    // though it repeats a value that was valid.
    bytes second = attr(80, bytes(signed_bytes.end() - 16, signed_bytes.end()));
    twice.insert(twice.end(), second.begin(), second.end());
    EXPECT_EQ(radius_check_message_authenticator(twice.data(), twice.size(), auth.data(), secret.c_str()),
              -1);
    // The length 26 is the 20-byte header plus an attribute of 2 + 4 bytes: a value of 4 bytes
    // where an HMAC-MD5 has 16.
    bytes short_ma = {2, 7, 0, 26};
    short_ma.resize(20, 0);
    bytes a = attr(80, bytes(4, 0));
    short_ma.insert(short_ma.end(), a.begin(), a.end());
    EXPECT_EQ(
        radius_check_message_authenticator(short_ma.data(), short_ma.size(), auth.data(), secret.c_str()),
        -1);
    // The length 24 is the header plus a 4-byte text attribute. An absent Message-Authenticator is
    // reported as 0, which leaves it to the caller whether one is required.
    bytes none = {2, 7, 0, 24, 0};
    none.resize(20, 0);
    bytes b = attr_text(18, "hi");
    none.insert(none.end(), b.begin(), b.end());
    EXPECT_EQ(radius_check_message_authenticator(none.data(), none.size(), auth.data(), secret.c_str()), 0);
}

// The HMAC key states are kept per secret: secrets that share a prefix, one
// longer than an MD5 block (hashed first) and more secrets than are kept,
// each used again after the others, must each sign with their own key.
TEST(RadiusPacket, EverySecretSignsWithItsOwnKey)
{
    // The two long secrets exceed the 64-byte MD5 block and differ only in length, beyond that
    // block, so comparing just their first 64 bytes would mix them up.
    std::vector<std::string> secrets = {"s", "s2", "s20", std::string(70, 'k'), std::string(71, 'k')};
    for (int i = 0; i < 10; ++i)
        secrets.push_back("other" + std::to_string(i));
    bytes auth(16, 0x21);
    // The second round returns to each secret after the 14 others have been used, when its stored
    // state may have been replaced.
    for (int round = 0; round < 2; ++round) {
        for (const std::string &secret : secrets) {
            SCOPED_TRACE(secret);
            radius_packet pkt;
            radius_packet_begin(&pkt, 2, 9);
            radius_put_text(&pkt, 18, "hello");
            size_t at = radius_put_message_authenticator(&pkt);
            radius_packet_finish(&pkt);
            radius_sign_message_authenticator(&pkt, at, auth.data(), secret.c_str());
            EXPECT_TRUE(message_authenticator_ok(packet_bytes(pkt), auth, secret));
        }
    }
}

// Server and client addresses as the configuration writes them.
TEST(NetAddress, LiteralsParseWithTheirPortAndCompare)
{
    // Brackets are accepted around either family but must come as a pair with an address inside; a
    // host name is no literal.
    struct {
        const char *text;
        int family; // AF_UNSPEC: not a literal
    } cases[] = {
        {"127.0.0.1", AF_INET},   {"::1", AF_INET6},   {"[::1]", AF_INET6}, {"[2001:db8::7]", AF_INET6},
        {"[127.0.0.1]", AF_INET}, {"[::1", AF_UNSPEC}, {"::1]", AF_UNSPEC}, {"radius.example", AF_UNSPEC},
        {"1.2.3.4.5", AF_UNSPEC}, {"", AF_UNSPEC},     {"[]", AF_UNSPEC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage at;
        EXPECT_EQ(net_parse_literal(c.text, 1812, &at), c.family != AF_UNSPEC);
        EXPECT_EQ(net_literal_family(c.text), c.family);
        if (c.family == AF_INET) {
            // The port is stored in network byte order, so it is converted back before comparing.
            EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&at)->sin_port), 1812);
        } else if (c.family == AF_INET6) {
            EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port), 1812);
        }
    }
    sockaddr_storage a, same_other_port, other, six;
    ASSERT_TRUE(net_parse_literal("192.0.2.1", 1812, &a));
    ASSERT_TRUE(net_parse_literal("192.0.2.1", 40000, &same_other_port));
    ASSERT_TRUE(net_parse_literal("192.0.2.2", 1812, &other));
    ASSERT_TRUE(net_parse_literal("[::ffff:192.0.2.1]", 1812, &six));
    auto sa = [](const sockaddr_storage &s) { return reinterpret_cast<const sockaddr *>(&s); };
    // net_same_address ignores the port and net_same_endpoint includes it: the same host on ports
    // 1812 and 40000 is one address but two endpoints.
    EXPECT_TRUE(net_same_address(sa(a), sa(same_other_port)));
    EXPECT_FALSE(net_same_endpoint(sa(a), sa(same_other_port)));
    EXPECT_TRUE(net_same_endpoint(sa(a), sa(a)));
    EXPECT_FALSE(net_same_address(sa(a), sa(other)));
    EXPECT_FALSE(net_same_address(sa(a), sa(six))) << "another family is another address";
    char text[NET_ADDRESS_TEXT];
    EXPECT_STREQ(net_address_text(sa(six), text), "::ffff:192.0.2.1");
    EXPECT_STREQ(net_address_text(sa(a), text), "192.0.2.1");
}

TEST(NasIdentity, StationAndAccessPointAttributes)
{
    const uint8_t ifmac[6] = {0x02, 0, 0, 0, 0, 0x01};
    struct {
        const char *name;
        const uint8_t *ifmac;
        const char *ssid;
        // Expected text of attribute 30, the interface MAC with a colon and the SSID after it. An
        // unknown or empty SSID drops the colon too, and without a MAC the attribute is left out
        // even if the SSID is known.
        const char *called; // null: no Called-Station-Id
    } cases[] = {
        {"with SSID", ifmac, "Guest Net", "02-00-00-00-00-01:Guest Net"},
        {"SSID unknown", ifmac, nullptr, "02-00-00-00-00-01"},
        {"SSID empty", ifmac, "", "02-00-00-00-00-01"},
        {"no interface MAC", nullptr, "Guest", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        radius_packet pkt;
        radius_packet_begin(&pkt, 1, 1);
        radius_put_station_ids(&pkt, kMac, c.ifmac, c.ssid);
        auto attrs = attributes_of(packet_bytes(pkt));
        ASSERT_NE(find_attr(attrs, 31), nullptr);
        EXPECT_EQ(*find_attr(attrs, 31), text_bytes("0A-1B-2C-3D-4E-5F"));
        const bytes *called = find_attr(attrs, 30);
        // Also guards the dereference below: past this point both are present or both are absent.
        ASSERT_EQ(called != nullptr, c.called != nullptr);
        if (called != nullptr) {
            EXPECT_EQ(*called, text_bytes(c.called));
        }
    }

    // Zeroed, so no identifier is set and attribute 32 must be missing. The IPv6 address has to go
    // out as attribute 95, NAS-IPv6-Address, and not as 4, which holds an IPv4 address.
    nas_identity six = {};
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&six.address);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::9", &sin6->sin6_addr);
    radius_packet pkt;
    radius_packet_begin(&pkt, 1, 1);
    radius_put_nas(&pkt, &six);
    auto attrs = attributes_of(packet_bytes(pkt));
    EXPECT_EQ(find_attr(attrs, 32), nullptr) << "no NAS-Identifier unless configured";
    EXPECT_EQ(find_attr(attrs, 4), nullptr);
    ASSERT_NE(find_attr(attrs, 95), nullptr);
    EXPECT_EQ(*find_attr(attrs, 95), bytes(reinterpret_cast<uint8_t *>(&sin6->sin6_addr),
                                           reinterpret_cast<uint8_t *>(&sin6->sin6_addr) + 16));
}

TEST(NasIdentity, LocalAddressIsTheOneTheRouteLeavesFrom)
{
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(1812);
    // Another loopback address than the expected one, which shows that the result is the sending
    // side's address and not a copy of the server's.
    inet_pton(AF_INET, "127.0.0.5", &server.sin_addr);
    sockaddr_storage local;
    ASSERT_TRUE(radius_local_address_towards(reinterpret_cast<sockaddr *>(&server), &local));
    ASSERT_EQ(local.ss_family, AF_INET);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&local)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&local)->sin_port, 0);
}

// Fills in a station address that differs only in its last byte, so n should stay below 256.
// Callers write (mac_n(n, mac), mac): the comma operator fills the array first and then passes it
// on.
uint8_t mac_n(int n, uint8_t out[6])
{
    const uint8_t base[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(n)};
    memcpy(out, base, 6);
    return out[5];
}

TEST(ServerHealth, DeadAfterDifferentStationsGoUnansweredInARow)
{
    server_health h;
    health_init(&h);
    uint8_t mac[6];
    // The same station again and again is not evidence.
    mac_n(1, mac);
    // Ten timeouts of one station count once, so the server is still alive afterwards.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(health_unanswered(&h, mac, 1000, 30));
    // Starts at 2 because station 1 already counts. The loop stops one station short of the
    // threshold.
    for (int n = 2; n < static_cast<int>(HEALTH_DEAD_AFTER); ++n)
        EXPECT_FALSE(health_unanswered(&h, (mac_n(n, mac), mac), 1000, 30));
    health_answered(&h); // one reply: the run starts again
    for (int n = 1; n < static_cast<int>(HEALTH_DEAD_AFTER); ++n)
        EXPECT_FALSE(health_unanswered(&h, (mac_n(n, mac), mac), 2000, 30));
    EXPECT_FALSE(health_is_dead(&h, 2000));
    // The station that completes the run gets true. The dead time of 30 s begins at 2000 ms, so
    // the server is dead at 31900 and back at 32000.
    EXPECT_TRUE(health_unanswered(&h, (mac_n(static_cast<int>(HEALTH_DEAD_AFTER), mac), mac), 2000, 30));
    EXPECT_TRUE(health_is_dead(&h, 2000));
    EXPECT_TRUE(health_is_dead(&h, 31900));
    EXPECT_FALSE(health_is_dead(&h, 32000)) << "back by itself when its dead time is over";

    server_health off;
    health_init(&off);
    for (int n = 1; n <= 10; ++n)
        EXPECT_FALSE(health_unanswered(&off, (mac_n(n, mac), mac), 1000, 0)) << "dead time 0: never dead";
}

TEST(ServerHealth, StatusServerProbeAndItsAnswer)
{
    const std::string secret = "probe";
    server_health h;
    health_init(&h);
    uint8_t mac[6];
    for (int n = 1; n <= static_cast<int>(HEALTH_DEAD_AFTER); ++n)
        health_unanswered(&h, (mac_n(n, mac), mac), 10000, 60);
    // A probe is due as soon as the server is dead, without waiting for an interval first.
    ASSERT_TRUE(health_probe_due(&h, 10000));
    nas_identity nas = {"ap-hall", {}};
    radius_packet pkt;
    ASSERT_TRUE(health_build_probe(&h, &pkt, 77, secret.c_str(), &nas, 10000));
    bytes probe = packet_bytes(pkt);
    // Code 12 is Status-Server, which asks whether the server is up without logging anybody in.
    EXPECT_EQ(probe[0], 12);
    EXPECT_EQ(probe[1], 77);
    EXPECT_EQ((probe[2] << 8 | probe[3]), static_cast<int>(probe.size()));
    // The authenticator takes bytes 4 to 19. The answer is signed over it, so it is kept for
    // building the replies.
    bytes request_auth(probe.begin() + 4, probe.begin() + 20);
    EXPECT_NE(request_auth, bytes(16, 0));
    EXPECT_TRUE(message_authenticator_ok(probe, request_auth, secret));
    // Building a probe also sets the time of the next one, so one second later none is due.
    EXPECT_FALSE(health_probe_due(&h, 11000));
    EXPECT_TRUE(health_probe_due(&h, 10000 + HEALTH_PROBE_INTERVAL_MS));
    EXPECT_EQ(health_next_probe(&h), 10000 + HEALTH_PROBE_INTERVAL_MS) << "the loop must wake for the probe";

    // The server's Access-Accept, signed as a response to the probe.
    auto answer = [&](const std::string &key, bool with_ma, uint8_t id) {
        bytes r = {2, id, 0, 0};
        r.resize(20, 0);
        if (with_ma) {
            bytes a = attr(80, bytes(16, 0));
            r.insert(r.end(), a.begin(), a.end());
        }
        // At most 20 + 18 = 38 bytes, so the low length byte is enough.
        r[3] = static_cast<uint8_t>(r.size());
        if (with_ma) {
            // The HMAC is taken over a copy that carries the request's authenticator in its
            // header, with the value still zero. The result goes to offset 22, behind the header
            // and the 2-byte attribute head.
            bytes m = r;
            std::copy(request_auth.begin(), request_auth.end(), m.begin() + 4);
            bytes h2 = hmac_of(key, m);
            std::copy(h2.begin(), h2.end(), r.begin() + 22);
        }
        // Computed last because it covers the attributes, including the finished HMAC.
        bytes auth = authenticator_of(r, request_auth, key);
        std::copy(auth.begin(), auth.end(), r.begin() + 4);
        return r;
    };
    bytes bad_ma = answer(secret, true, 77);
    // Offset 30 lies within the HMAC value at 22 to 37. The response authenticator is then worked
    // out again, so the Message-Authenticator is the only thing wrong.
    bad_ma[30] ^= 1;
    bytes fixed = authenticator_of(bad_ma, request_auth, secret);
    std::copy(fixed.begin(), fixed.end(), bad_ma.begin() + 4);
    for (const bytes &bad :
         {answer("wrong", true, 77), answer("wrong", false, 77), bad_ma, answer(secret, true, 78)}) {
        EXPECT_FALSE(health_probe_answer(&h, bad.data(), bad.size(), secret.c_str()));
        // The dead time runs from 10000 to 70000 ms, so at 12000 the state depends on the answer
        // alone. None of these replies may bring the server back, nor use up the probe.
        EXPECT_TRUE(health_is_dead(&h, 12000));
    }
    // Signed or not (FreeRADIUS does not sign its answer to a probe).
    for (bool with_ma : {true, false}) {
        SCOPED_TRACE(with_ma);
        // Starts from a new dead server on each pass, since an accepted answer ends both the dead
        // state and the open probe.
        health_init(&h);
        for (int n = 1; n <= static_cast<int>(HEALTH_DEAD_AFTER); ++n)
            health_unanswered(&h, (mac_n(n, mac), mac), 10000, 60);
        ASSERT_TRUE(health_build_probe(&h, &pkt, 77, secret.c_str(), &nas, 10000));
        // The new probe has its own authenticator, and an answer signed over the earlier one would
        // not match it.
        request_auth.assign(pkt.data + 4, pkt.data + 20);
        bytes good = answer(secret, with_ma, 77);
        EXPECT_TRUE(health_probe_answer(&h, good.data(), good.size(), secret.c_str()));
        EXPECT_FALSE(health_is_dead(&h, 12000));
        EXPECT_EQ(health_next_probe(&h), -1) << "alive again: no more probes";
        EXPECT_FALSE(health_probe_answer(&h, good.data(), good.size(), secret.c_str()))
            << "answered only once";
    }
}

} // namespace

// Two RADIUS "servers" on loopback that only collect what pellwick sends, and
// a config pointing at them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "log_capture.h"
#include "radius.h"
#include "station.h"

// Binds UDP sockets on loopback for the RADIUS client to send to and fills the global config to
// match. setup_loopback_config() clears what an earlier test left, opens both servers, writes the
// ports the kernel chose into config and applies the settings last. A test then causes a request
// and calls drain(), which moves the waiting datagrams with their senders into a list.
// teardown_loopback_config() releases stations, config and client before it closes the servers.
struct captured_request {
    std::string server; // "primary" or "secondary"
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    // Needs User-Name as the first attribute, right after the 20-byte header. Its length byte
    // counts type and length too: 19 means 17 characters, bytes 22 to 38.
    std::string user() const { return std::string(bytes.begin() + 22, bytes.begin() + 22 + bytes[21] - 2); }
};

struct loopback_server {
    int fd = -1;
    uint16_t port = 0;

    // The port stays 0 in bind(), so the kernel picks a free one, and getsockname() reads it back.
    void open_on(const char *address)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, address, &at.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        socklen_t len = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
        port = ntohs(at.sin_port);
    }

    void open_on6(const char *address)
    {
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in6 at = {};
        at.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &at.sin6_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        socklen_t len = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
        port = ntohs(at.sin6_port);
    }

    // Loopback delivery is synchronous: a sent datagram is queued here already.
    void drain(const char *name, std::vector<captured_request> &out) const
    {
        // Reads until recvfrom() fails, which is how an empty queue shows with MSG_DONTWAIT. New
        // captures are appended; the caller clears the list if it wants them alone.
        for (;;) {
            captured_request req;
            req.server = name;
            req.bytes.resize(2048);
            socklen_t len = sizeof req.from;
            ssize_t got = recvfrom(fd, req.bytes.data(), req.bytes.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&req.from), &len);
            if (got < 0)
                return;
            req.bytes.resize(static_cast<size_t>(got));
            out.push_back(req);
        }
    }

    void close_fd()
    {
        if (fd >= 0)
            close(fd);
        // Makes a second close harmless and lets a test open the server again on another address.
        fd = -1;
    }
};

// Heap copies, because tests free() these fields and put others in their place.
inline char *dup_text(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

inline void free_stations()
{
    station_table_clear();
}

// Hands the client what config now says (as start-up does), keeping its socket.
inline void apply_radius_settings()
{
    radius_settings settings = config_radius_settings();
    ASSERT_EQ(radius_init(&settings), 0);
}

// Fresh config with the built-in defaults, the client's socket and both
// servers complete on 127.0.0.1 and 127.0.0.2.
inline void setup_loopback_config(loopback_server &primary, loopback_server &secondary)
{
    free_stations();
    release_config();
    radius_shutdown();
    // As pellwick's start-up wires them.
    radius_set_outcome_handler(station_radius_outcome, nullptr);
    // After release_config(), since this overwrites the pointers config held.
    config = {};
    config.request_retries = 8;
    config.reauth_time = 300;
    // One second: the retransmission tests move the clock by this step.
    config.request_timeout = 1;
    config.retry_time = 60;
    config.log_level = 1;
    primary.open_on("127.0.0.1");
    secondary.open_on("127.0.0.2");
    config.primary = {dup_text("127.0.0.1"), dup_text("primsecret"), dup_text("primpass"),
                      static_cast<int16_t>(primary.port)};
    config.secondary = {dup_text("127.0.0.2"), dup_text("secsecret"), dup_text("secpass"),
                        static_cast<int16_t>(secondary.port)};
    config_apply_log_settings();
    // Last, because the ports are known only after both servers are open.
    apply_radius_settings();
}

inline void teardown_loopback_config(loopback_server &primary, loopback_server &secondary)
{
    free_stations();
    release_config();
    radius_shutdown();
    primary.close_fd();
    secondary.close_fd();
}

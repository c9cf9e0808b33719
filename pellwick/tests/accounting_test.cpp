// The accounting service against a loopback server that answers every
// request: what it keeps between events once the server has answered.
#include <gtest/gtest.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "accounting.h"
#include "config.h"
#include "loopback_servers.h"
#include "wire_packets.h"

namespace {

const char kSecret[] = "acctsecret";

// Answers what the server has received; returns how many.
int answer_all(const loopback_server &server)
{
    std::vector<captured_request> got;
    server.drain("accounting", got);
    for (const captured_request &req : got) {
        bytes r = {5, req.bytes[1], 0, 20};
        r.resize(20, 0);
        bytes auth = authenticator_of(r, bytes(req.bytes.begin() + 4, req.bytes.begin() + 20), kSecret);
        std::copy(auth.begin(), auth.end(), r.begin() + 4);
        sendto(server.fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&req.from),
               sizeof(sockaddr_in));
    }
    return static_cast<int>(got.size());
}

TEST(AccountingService, SessionsThatStoppedLeaveNoInterimUpdateBehind)
{
    loopback_server server;
    server.open_on("127.0.0.1");
    service_settings &s = config.services;
    s = {};
    s.acct_server = strdup("127.0.0.1");
    s.acct_port = server.port;
    s.acct_secret = strdup(kSecret);
    s.acct_interim_interval = 600;
    s.acct_timeout = SERVICE_ACCT_TIMEOUT;
    s.dae_time_window = SERVICE_DAE_TIME_WINDOW;
    station_hooks hooks = {};
    ASSERT_TRUE(accounting_open(&hooks));

    // Stations coming and going, each session over long before its update.
    station sta = {};
    const int sessions = 50;
    for (int i = 0; i < sessions; ++i) {
        sta.mac[5] = static_cast<uint8_t>(i);
        hooks.session_started(nullptr, &sta);
        hooks.session_stopped(nullptr, &sta, STATION_STOP_LEFT);
    }
    // Accounting-On, then a Start and a Stop per session.
    int answered = 0;
    while (answered < 1 + 2 * sessions) {
        answered += answer_all(server);
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        accounting_fds(&readable, &highest);
        ASSERT_GE(highest, 0);
        timeval limit = {5, 0};
        ASSERT_GT(select(highest + 1, &readable, nullptr, nullptr, &limit), 0) << answered << " answered";
        accounting_readable(&readable);
    }
    // Every record answered, no session live: nothing left to wake for.
    EXPECT_EQ(accounting_next_due(), -1);
    close(server.fd);
}

} // namespace

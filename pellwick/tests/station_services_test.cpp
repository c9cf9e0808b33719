// What the station table tells the services and takes from them: session
// starts and stops with their causes, Disconnect and CoA, Session-Timeout
// and the way around a dead primary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "fakes.h"
#include "log_capture.h"
#include "loopback_servers.h"
#include "mactext.h"
#include "radius.h"
#include "station.h"

namespace {

const uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kTextA = "02:11:22:33:44:55";
const std::string kUserA = "02-11-22-33-44-55";

// What the hooks saw, in order, plus two switches that tell the fake primary how to behave.
// Entries in unanswered read "server MAC", with the server as its number: "0 ..." is the primary,
// "1 ..." the secondary.
struct recorder {
    std::vector<std::string> sessions; // "start MAC" / "stop MAC cause"
    std::vector<std::string> unanswered;
    bool primary_dead = false;
    bool primary_dies = false; // at the next silence reported for it
};
// The hooks are captureless lambdas, so they reach the running test's recorder through this
// pointer. It is set before the hooks are installed and cleared after they are removed.
recorder *rec = nullptr;

class StationServices : public ::testing::Test {
public: // the case tables call the helpers through a pointer
    // GoogleTest builds a new fixture for each test, so both servers and the recorder start fresh
    // every time.
    loopback_server primary_server, secondary_server;
    recorder r;
    std::vector<captured_request> requests;

    void SetUp() override
    {
        setup_loopback_config(primary_server, secondary_server);
        fake_now = 1000;
        driver_calls.clear();
        associated.clear();
        rec = &r;
        station_hooks hooks = {};
        hooks.session_started = [](void *, const station *sta) {
            rec->sessions.push_back("start " + std::string(mac_text(sta->mac)));
        };
        hooks.session_stopped = [](void *, const station *sta, int cause) {
            rec->sessions.push_back("stop " + std::string(mac_text(sta->mac)) + " " + std::to_string(cause));
        };
        // Returning true says that this very silence made the server dead. That happens once, for
        // the primary, when primary_dies is set; from then on server_dead gives the same answer to
        // later questions.
        hooks.server_unanswered = [](void *, unsigned server, const uint8_t *mac) {
            rec->unanswered.push_back(std::to_string(server) + " " + mac_text(mac));
            if (server != RADIUS_PRIMARY || !rec->primary_dies)
                return false;
            rec->primary_dies = false;
            rec->primary_dead = true;
            return true;
        };
        hooks.server_dead = [](void *, unsigned server) {
            return server == RADIUS_PRIMARY && rec->primary_dead;
        };
        station_set_hooks(&hooks);
    }

    void TearDown() override
    {
        station_hooks none = {};
        // Empty hooks go in before rec becomes null, so a station event during the rest of the
        // teardown cannot dereference it.
        station_set_hooks(&none);
        rec = nullptr;
        teardown_loopback_config(primary_server, secondary_server);
    }

    // Names the servers that got requests since the last call, because draining empties them. The
    // primary is drained first, so the list is grouped by server and not ordered by time. Tests
    // also call it just to discard earlier requests.
    std::vector<std::string> servers_asked()
    {
        std::vector<captured_request> got;
        primary_server.drain("primary", got);
        secondary_server.drain("secondary", got);
        std::vector<std::string> out;
        for (const captured_request &c : got)
            out.push_back(c.server);
        return out;
    }

    // Steps the clock one second at a time and handles timeouts after each step, so a timer fires
    // in the second it is due instead of late after one big jump.
    void tick_for(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            ++fake_now;
            process_timeouts();
        }
    }

    // Feeds the accept in directly, without waiting for a server's reply. It takes the list head,
    // so it fits tests where this is the only station.
    station *accepted_station()
    {
        station_registered(kMacA);
        apply_radius_result(config.stations, true);
        return config.stations;
    }
};

TEST_F(StationServices, SessionStartsOnceAndStopsWithItsCause)
{
    const std::string start = "start " + kTextA;
    auto stop = [](int cause) { return "stop " + kTextA + " " + std::to_string(cause); };
    struct {
        const char *name;
        // A plain function pointer cannot capture the fixture, so each case gets it as an
        // argument.
        void (*end)(StationServices *);
        std::string expected_stop;
    } cases[] = {
        {"left: gone at expiry", [](StationServices *t) { t->tick_for(300); }, stop(STATION_STOP_LEFT)},
        {"registered again after the window",
         [](StationServices *) {
             // The clock jumps without process_timeouts, so the registration itself has to end the
             // old session. No accept follows, hence no second start.
             fake_now += 61;
             station_registered(kMacA);
         },
         stop(STATION_STOP_LEFT)},
        {"rejected at the re-check",
         [](StationServices *t) {
             // Being associated keeps the station at expiry: the 300 seconds lead to a re-check
             // instead of a stop for having left.
             associated.insert(kTextA);
             t->tick_for(300);
             apply_radius_result(config.stations, false);
         },
         stop(STATION_STOP_REJECTED)},
        {"rejected when the server's period ran out",
         [](StationServices *t) {
             associated.insert(kTextA);
             config.stations->reauth_period = 30; // as the accept's Session-Timeout sets it
             apply_radius_result(config.stations, true);
             // From 1000 to 1030 the server's own period runs out, so the same rejection now
             // counts as a session timeout.
             t->tick_for(30);
             apply_radius_result(config.stations, false);
         },
         stop(STATION_STOP_SESSION_TIMEOUT)},
        {"disconnected", [](StationServices *) { EXPECT_TRUE(station_disconnect(kMacA)); },
         stop(STATION_STOP_DISCONNECTED)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        free_stations();
        // Cleared after free_stations, so anything that freeing reports does not leak into this
        // case.
        r.sessions.clear();
        associated.clear();
        fake_now = 1000;
        accepted_station();
        // A second accept of the same session starts nothing.
        apply_radius_result(config.stations, true);
        c.end(this);
        // Comparing the whole list also proves that there was no second start and no second stop.
        EXPECT_EQ(r.sessions, (std::vector<std::string>{start, c.expected_stop}));
    }

    // Never admitted: nothing to stop.
    free_stations();
    r.sessions.clear();
    station_registered(kMacA);
    apply_radius_result(config.stations, false);
    tick_for(300);
    EXPECT_TRUE(r.sessions.empty());
}

TEST_F(StationServices, DisconnectKicksAndForgetsCoaStartsARound)
{
    EXPECT_FALSE(station_disconnect(kMacA));
    EXPECT_FALSE(station_reauthenticate(kMacA));
    accepted_station();
    // Drops the registration's request, so that the next check sees only the one made by the
    // re-authentication.
    servers_asked();
    driver_calls.clear();
    ++fake_now;
    EXPECT_TRUE(station_reauthenticate(kMacA));
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"primary"}));
    EXPECT_EQ(config.stations->state, STA_WAITING);
    EXPECT_EQ(config.stations->authorized, 1) << "admitted while checked again";
    EXPECT_TRUE(driver_calls.empty());

    EXPECT_TRUE(station_disconnect(kMacA));
    // The fake records the request as made; the driver itself denies and kicks.
    EXPECT_EQ(driver_calls, (std::vector<std::string>{"unauthorize " + kTextA, "delacl " + kTextA}));
    EXPECT_EQ(config.stations, nullptr);
    EXPECT_EQ(station_find(kMacA), nullptr);
    EXPECT_FALSE(station_disconnect(kMacA));
}

// An Access-Accept as the RADIUS client hands it over.
radius_reply accept_with(std::vector<uint8_t> *bytes, std::vector<uint8_t> attrs)
{
    *bytes = {2, 1, 0, 0};
    // The header is 20 bytes: code 2, identifier 1, a two-byte length and a 16-byte authenticator,
    // left zero here. The length's low byte is filled in once the attributes are added, for
    // example 26 with one 6-byte attribute.
    bytes->resize(20, 0);
    bytes->insert(bytes->end(), attrs.begin(), attrs.end());
    (*bytes)[3] = static_cast<uint8_t>(bytes->size());
    radius_reply reply;
    radius_reply_parse(bytes->data(), bytes->size(), &reply);
    return reply;
}

TEST_F(StationServices, SessionTimeoutOfTheAcceptWhenEnabled)
{
    // Type 27 is Session-Timeout, a four-byte big-endian number: 2 * 256 + 88 = 600. The bytes 0,
    // 1, 0, 0 give 65536, which is capped at 32767. A period of 0 means the server set none.
    struct {
        const char *name;
        bool enabled;
        std::vector<uint8_t> attrs;
        int32_t period;
    } cases[] = {
        {"enabled, 600 s", true, {27, 6, 0, 0, 2, 88}, 600},
        {"enabled, none in the accept", true, {18, 4, 'h', 'i'}, 0},
        {"enabled, wrong length", true, {27, 5, 0, 0, 2}, 0},
        {"enabled, beyond the timers' range", true, {27, 6, 0, 1, 0, 0}, 32767},
        {"disabled", false, {27, 6, 0, 0, 2, 88}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        free_stations();
        config.services.session_timeout = c.enabled;
        station_registered(kMacA);
        std::vector<uint8_t> bytes;
        radius_reply reply = accept_with(&bytes, c.attrs);
        station_radius_outcome(nullptr, config.stations, true, &reply);
        EXPECT_EQ(config.stations->reauth_period, c.period);
        EXPECT_EQ(config.stations->state, STA_ACCEPTED);
    }
    // The period is the server's: re-checked at 600 s, not at the configured 300.
    free_stations();
    config.services.session_timeout = 1;
    associated.insert(kTextA);
    station_registered(kMacA);
    std::vector<uint8_t> bytes;
    radius_reply reply = accept_with(&bytes, {27, 6, 0, 0, 2, 88});
    station_radius_outcome(nullptr, config.stations, true, &reply);
    servers_asked();
    // The clock goes from 1000 to 1599, past the configured 300, without a request; the next
    // second reaches 1600.
    tick_for(599);
    EXPECT_TRUE(servers_asked().empty());
    tick_for(1);
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"primary"}));
}

TEST_F(StationServices, DeadPrimaryIsPassedOverForTheSecondary)
{
    const uint8_t mac_b[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
    station_registered(kMacA);
    // B registers half a second after A, so their one-second timeouts fall due at 1001.0 and
    // 1001.5 and can be triggered separately.
    fake_now_ms = 500;
    station_registered(mac_b);
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"primary", "primary"}));

    // Silence is reported per server and station.
    fake_now = 1001;
    fake_now_ms = 0;
    // Only A is due. The hook returns false, so A asks the primary a second time.
    process_timeouts();
    EXPECT_EQ(r.unanswered, (std::vector<std::string>{"0 " + kTextA}));
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"primary"}));

    // B's silence makes the primary dead: B moves, and so does A at once,
    // half a second before its own timeout, without counting as unanswered.
    r.primary_dies = true;
    fake_now_ms = 500;
    process_timeouts();
    // One entry from A earlier and one from B now; A's move added none.
    EXPECT_EQ(r.unanswered.size(), 2u);
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"secondary", "secondary"}));
    // Each server starts with 8 tries. A asked the primary twice, leaving 6, and the secondary
    // once, leaving 7.
    EXPECT_EQ(station_find(kMacA)->primary_retries, 6);
    EXPECT_EQ(station_find(kMacA)->secondary_retries, 7);

    // Silence of the secondary is reported for the secondary.
    fake_now = 1002;
    // The time is now 1002.5, one second after both moved, so both are due and both ask the
    // secondary again.
    process_timeouts();
    EXPECT_EQ(r.unanswered.back(), "1 " + std::string(mac_text(mac_b)));
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"secondary", "secondary"}));

    // A new round starts on the secondary.
    free_stations();
    // The primary is still marked dead in the recorder, so it is skipped from the first request
    // and keeps its 8 tries.
    station_registered(kMacA);
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"secondary"}));
    EXPECT_EQ(config.stations->primary_retries, 8);
    EXPECT_EQ(config.stations->secondary_retries, 7);

    // Without a complete secondary there is nowhere else to go.
    free_stations();
    free(config.secondary.password);
    // Set to null after the free so that no dangling pointer stays in the config. With the
    // secondary incomplete, the primary is asked even though it counts as dead.
    config.secondary.password = nullptr;
    station_registered(kMacA);
    EXPECT_EQ(servers_asked(), (std::vector<std::string>{"primary"}));
}

} // namespace

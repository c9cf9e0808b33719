// The station state machine as timelines: what the driver is told and which
// server each Access-Request reaches, in order, as the clock moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "fakes.h"
#include "log_capture.h"
#include "mactext.h"
#include "loopback_servers.h"
#include "clock.h"
#include "station.h"

namespace {

// Drives the station code against two loopback RADIUS servers, a fake driver and a fake clock.
// SetUp resets that shared global state; a timeline test then registers stations, moves fake_now
// and lets tick_for call process_timeouts. collect turns driver calls, watched log lines and
// received requests into strings, and take hands them over and empties the list, so an expectation
// covers only what happened since the previous take. The servers never answer: tests call
// apply_radius_result themselves. The expected counts rest on a 1 s request timeout, 7 retries per
// server, a retry time of 60 s and a reauth time of 300 s.
const uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kMacB[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const std::string kTextA = "02:11:22:33:44:55";
const std::string kTextB = "02:aa:bb:cc:dd:ee";

class Timeline;
// The fixture whose test is running. It sits at namespace scope so that the driver hook can reach
// it without capturing anything; it is null between tests.
Timeline *current = nullptr;

class Timeline : public ::testing::Test {
protected:
    loopback_server primary_server, secondary_server;
    // Events not yet taken; take leaves this empty.
    std::vector<std::string> events;
    // Received requests for the whole test. take does not clear them, so a test can still look at
    // the raw bytes by index after taking the events.
    std::vector<captured_request> requests;
    // Index of the first entry of driver_calls not yet copied to events, so repeated collects add
    // a call once.
    size_t calls_seen = 0;
    // When set, its "Deleting STA" lines join the events where they fall.
    log_capture *watched = nullptr;
    // Offset into the watched log's text up to which lines have been turned into events. Set it to
    // the current text size when a log is watched that already holds lines which should not count.
    size_t log_seen = 0;

    void SetUp() override
    {
        setup_loopback_config(primary_server, secondary_server);
        // Format 0 gives the User-Name as upper-case pairs with dashes, which the expected request
        // strings below are written in.
        config.mac_format = 0;
        // Large enough that the table bound stays out of the way; tests of the bound lower it.
        config.station_max = 4096;
        // The clock reads 1000 s and 0 ms at the start, so a timer set for one second later is due
        // at 1001000 ms.
        fake_now = 1000;
        fake_now_ms = 0;
        driver_calls.clear();
        associated.clear();
        driver_station_list.clear();
        current = this;
        // Collecting before a driver call puts the requests and log lines that came earlier ahead
        // of that call. Without it a whole tick would be folded at once, with its driver calls
        // first and its requests last, whatever their real order.
        before_driver_call = [] { current->collect(); };
    }

    void TearDown() override
    {
        // The hook dereferences current, so it is removed before the pointer is cleared.
        before_driver_call = nullptr;
        current = nullptr;
        teardown_loopback_config(primary_server, secondary_server);
    }

    // Folds new requests and driver calls into one ordered list of events.
    void collect()
    {
        // Driver calls go first: the hook has already collected what preceded the newest one, so
        // the log lines and requests found now came after it. Between two driver calls the order
        // of log lines against requests is not kept, and primary requests are listed ahead of
        // secondary ones.
        while (calls_seen < driver_calls.size())
            events.push_back(driver_calls[calls_seen++]);
        if (watched != nullptr) {
            std::string text = watched->text();
            const std::string deleting = "[INFO]:Deleting STA ";
            // The search starts where the last collect stopped and moves on one character after a
            // hit, so several deletions in one tick give one event each. The MAC is cut out by
            // length, as its text is 17 characters for any station.
            for (size_t at = text.find(deleting, log_seen); at != std::string::npos;
                 at = text.find(deleting, at + 1))
                events.push_back("log Deleting STA " + text.substr(at + deleting.size(), kTextA.size()));
            log_seen = text.size();
        }
        // drain appends to requests, so the entries from the old size on are the new ones.
        size_t before = requests.size();
        primary_server.drain("primary", requests);
        secondary_server.drain("secondary", requests);
        for (size_t i = before; i < requests.size(); ++i)
            events.push_back("request " + requests[i].server + " " + requests[i].user());
    }

    std::vector<std::string> take()
    {
        // A last collect is needed because the hook runs before a driver call, not after it: the
        // final call and the requests that followed it are still waiting.
        collect();
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }

    void tick_for(int seconds)
    {
        // Steps one second at a time instead of jumping, so a timer due in between fires in its
        // own second. Collecting after each step keeps a primary request of one second ahead of a
        // secondary request of the next. fake_now_ms is left as it is, so ticks keep their offset
        // within the second.
        for (int i = 0; i < seconds; ++i) {
            ++fake_now;
            process_timeouts();
            collect();
        }
    }

    // Builds a run of equal events; with join, an expected timeline reads as its phases, such as 8
    // requests to one server and then 8 to the other.
    static std::vector<std::string> repeat(const std::string &event, int times)
    {
        return std::vector<std::string>(static_cast<size_t>(times), event);
    }

    static std::vector<std::string> join(std::vector<std::vector<std::string>> parts)
    {
        std::vector<std::string> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

const std::string kUserA = "02-11-22-33-44-55";
// Built from kUserA at program start, which works because constants in one source file are
// initialized in the order of their definition; keep these below it.
const std::string kToPrimary = "request primary " + kUserA;
const std::string kToSecondary = "request secondary " + kUserA;

TEST_F(Timeline, NewStationIsDeniedKickedThenAskedAbout)
{
    station_registered(kMacA);
    EXPECT_EQ(take(), (std::vector<std::string>{"unauthorize " + kTextA, kToPrimary}));
    // An assertion that ends the test, since the next lines would dereference a null list head.
    ASSERT_NE(config.stations, nullptr);
    EXPECT_EQ(config.stations->state, STA_WAITING);
    EXPECT_EQ(config.stations->authorized, 0);
}

TEST_F(Timeline, SilenceRetriesPrimaryThenSecondaryThenGivesUpAndExpires)
{
    log_capture log(7);
    station_registered(kMacA);
    // With a 1 s timeout the requests leave at +0 to +7 s to the primary, the first one plus 7
    // retries, and at +8 to +15 s to the secondary. The timeout after the last one ends the round
    // at +16 s, so 20 ticks cover it with some quiet seconds left.
    tick_for(20);
    EXPECT_EQ(take(), join({{"unauthorize " + kTextA}, repeat(kToPrimary, 8), repeat(kToSecondary, 8)}));
    EXPECT_EQ(config.stations->state, STA_GAVE_UP);
    EXPECT_TRUE(log.contains("secondary accept-request retries exhausted " + kTextA +
                             ", giving up and preserving authorization 0\n"));

    // The last request went out at +15 s; the record lives retry_time after it.
    tick_for(54);
    // The clock stands at +74 s, one second short of 15 + 60, so the record must still exist and
    // nothing may have been sent since the round ended.
    EXPECT_TRUE(take().empty());
    ASSERT_NE(config.stations, nullptr);
    watched = &log;
    // Skips what the log gathered during the round, so that only lines from the next tick become
    // events.
    log_seen = log.text().size();
    tick_for(1);
    // The driver hears of it first; the line says it is done.
    EXPECT_EQ(take(),
              (std::vector<std::string>{"delacl " + kTextA, "kick " + kTextA, "log Deleting STA " + kTextA}));
    EXPECT_EQ(config.stations, nullptr);
    // The log is a local of this test, so the fixture lets go of it before it is destroyed.
    watched = nullptr;
}

// Timer times cross the point where 32 bits of milliseconds wrap (about
// 49.7 days of uptime): a timer due after it neither fires before one due
// just ahead of it nor early, and a round runs on across it.
TEST_F(Timeline, TimersKeepTheirTimesAcrossTheWrapOfMilliseconds)
{
    const std::string kToPrimaryB = "request primary 02-AA-BB-CC-DD-EE";
    // Sets both parts of the clock, as these steps fall within a second, where tick_for cannot go.
    auto at = [](time_t second, int ms) {
        fake_now = second;
        fake_now_ms = ms;
    };
    // Integer division gives 4294967, and the wrap itself lies 296 ms into that second. The first
    // station registers at 4294965.800 and is due at 4294966.800, before the wrap; the second
    // registers at 4294966.400 and is due at 4294967.400, which is only 104 when cut to 32 bits.
    // Comparing the cut values directly would put the second timer first.
    constexpr time_t wrap_s = 4294967296 / 1000; // 4294967.296 s
    at(wrap_s - 2, 800);
    station_registered(kMacA);
    at(wrap_s - 1, 400);
    station_registered(kMacB);
    take();
    at(wrap_s - 1, 800);
    process_timeouts();
    EXPECT_EQ(take(), std::vector<std::string>{kToPrimary});
    // One millisecond before the second station's timer and already past the wrap. The first
    // station was sent to again at .800 of the previous second, so it is not due either.
    at(wrap_s, 399);
    process_timeouts();
    EXPECT_TRUE(take().empty());
    at(wrap_s, 400);
    process_timeouts();
    EXPECT_EQ(take(), std::vector<std::string>{kToPrimaryB});
    // Both rounds go on to their give-up and expiry past the wrap.
    tick_for(20);
    take();
    EXPECT_EQ(station_find(kMacA)->state, STA_GAVE_UP);
    EXPECT_EQ(station_find(kMacB)->state, STA_GAVE_UP);
    // A given-up station that shows up again inside the retry time gets no new round and no driver
    // call.
    station_registered(kMacA);
    EXPECT_TRUE(take().empty()) << "within 60 s of its last request";
    tick_for(60);
    EXPECT_EQ(take(), (std::vector<std::string>{"delacl " + kTextA, "kick " + kTextA, "delacl " + kTextB,
                                                "kick " + kTextB}));
}

TEST_F(Timeline, GivenUpStationStillAssociatedStartsNewRoundAtExpiry)
{
    // The driver still lists the station when its record runs out at +75 s, so instead of being
    // deleted it is asked about again. The last expected request is the first of that new round,
    // with no driver call before it, as the station is already denied.
    associated.insert(kTextA);
    station_registered(kMacA);
    tick_for(75);
    EXPECT_EQ(
        take(),
        join({{"unauthorize " + kTextA}, repeat(kToPrimary, 8), repeat(kToSecondary, 8), {kToPrimary}}));
    EXPECT_EQ(config.stations->state, STA_WAITING);
    // The retry count is full again: 7 retries are left after the new round's first request.
    EXPECT_EQ(config.stations->primary_retries, 7);
}

TEST_F(Timeline, AcceptThenReregistrationIgnoredUntilWindowPasses)
{
    station_registered(kMacA);
    ++fake_now;
    apply_radius_result(config.stations, true);
    EXPECT_EQ(take(), (std::vector<std::string>{"unauthorize " + kTextA, kToPrimary, "authorize " + kTextA}));
    EXPECT_EQ(config.stations->state, STA_ACCEPTED);
    EXPECT_EQ(config.stations->authorized, 1);

    // The accept came at 1001, so at 1061 it is exactly 60 s old and the station is still left
    // alone; the second added below makes it 61 s and a new round begins.
    fake_now += 60;
    station_registered(kMacA);
    EXPECT_TRUE(take().empty());
    fake_now += 1;
    station_registered(kMacA);
    // A new registration outside the window takes back the admission before asking, unlike the
    // timed re-check, which leaves the station authorized while it waits.
    EXPECT_EQ(take(), (std::vector<std::string>{"unauthorize " + kTextA, kToPrimary}));
    EXPECT_EQ(config.stations->authorized, 0);
    EXPECT_EQ(config.stations->state, STA_WAITING);
}

TEST_F(Timeline, RejectedStationReregistersWithoutDriverCalls)
{
    station_registered(kMacA);
    apply_radius_result(config.stations, false);
    take();
    fake_now += 61;
    station_registered(kMacA);
    // A rejected station was never admitted, so there is no authorization to take back and only
    // the request is expected.
    EXPECT_EQ(take(), (std::vector<std::string>{kToPrimary}));
}

TEST_F(Timeline, WaitingStationIsNotRestartedByReregistration)
{
    // With a long timeout the first request is still open after 61 s. The window of the other
    // tests has passed by then, so it is the waiting state that must hold the second registration
    // back.
    config.request_timeout = 100;
    config.retry_time = 200;
    log_capture log(7);
    station_registered(kMacA);
    take();
    fake_now += 61;
    station_registered(kMacA);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(log.contains("Already waiting for response for " + kTextA + " from 127.0.0.1\n"));
}

TEST_F(Timeline, AcceptedStationKeepsAuthorizationThroughUnansweredRecheck)
{
    // Being associated is what leads to a re-check at 300 s; a station that had left would be
    // deleted at that point.
    associated.insert(kTextA);
    station_registered(kMacA);
    apply_radius_result(config.stations, true);
    take();
    tick_for(300);
    EXPECT_EQ(take(), (std::vector<std::string>{kToPrimary}));
    tick_for(20);
    // The first request of the re-check was taken above, which leaves 7 for the primary and 8 for
    // the secondary.
    EXPECT_EQ(take(), join({repeat(kToPrimary, 7), repeat(kToSecondary, 8)}));
    EXPECT_EQ(config.stations->state, STA_GAVE_UP);
    // Silence is no verdict: giving up keeps the authorization as it was, 1 here and 0 for a
    // station never admitted.
    EXPECT_EQ(config.stations->authorized, 1);
}

TEST_F(Timeline, AcceptedStationThatLeftIsDeletedWithoutKick)
{
    station_registered(kMacA);
    apply_radius_result(config.stations, true);
    take();
    tick_for(299);
    // The station is not in the associated set, but nobody looks until its re-check is due: at 299
    // s the record is still there.
    EXPECT_NE(config.stations, nullptr);
    tick_for(1);
    // An accepted station gets only its ACL entry removed; the kick is for stations that were not
    // admitted.
    EXPECT_EQ(take(), (std::vector<std::string>{"delacl " + kTextA}));
    EXPECT_EQ(config.stations, nullptr);
}

// Records due in the same tick are handled in the order of the table, whatever
// their timers: the first station's retransmission goes before the second
// station's re-check.
TEST_F(Timeline, RecordsDueInOneTickAreHandledInTableOrder)
{
    // Makes the second station's re-check due at 1001, the same second in which the first
    // station's unanswered request times out.
    config.reauth_time = 1;
    // Only the second station has to be associated: its timer leads to a re-check only while the
    // driver knows it, whereas a retransmission happens either way.
    associated.insert(kTextB);
    station_registered(kMacA);
    station_registered(kMacB);
    apply_radius_result(station_find(kMacB), true);
    take();
    tick_for(1);
    EXPECT_EQ(take(), (std::vector<std::string>{kToPrimary, "request primary 02-AA-BB-CC-DD-EE"}));
}

// Two stations gone and expiring in the same tick, the first accepted and
// the second given up: they are deleted in the order of the table.
TEST_F(Timeline, RecordsExpiringInOneTickAreDeletedInTableOrder)
{
    config.request_retries = 0;
    station_registered(kMacA);
    station_registered(kMacB);
    // Brings both expiries to the same second. The first station is accepted at 1000 and due 60 s
    // later; the second sent its only request at 1000, gives up at 1001 and is also due at 1060,
    // because its retry time counts from the request and not from giving up.
    config.reauth_time = config.retry_time;
    apply_radius_result(station_find(kMacA), true);
    tick_for(1);
    ASSERT_EQ(station_find(kMacB)->state, STA_GAVE_UP);
    take();
    log_capture log(7);
    watched = &log;
    // One second has already been ticked, so 59 more lead to 1060, where both records go.
    tick_for(config.retry_time - 1);
    EXPECT_EQ(take(),
              (std::vector<std::string>{"delacl " + kTextA, "log Deleting STA " + kTextA, "delacl " + kTextB,
                                        "kick " + kTextB, "log Deleting STA " + kTextB}));
    EXPECT_EQ(station_count(), 0u);
    watched = nullptr;
}

TEST_F(Timeline, ZeroRetriesSendsOneRequestAndGivesUpAfterTimeout)
{
    config.request_retries = 0;
    config.request_timeout = 3;
    log_capture log(7);
    station_registered(kMacA);
    tick_for(2);
    // Two seconds into a 3 s timeout the single request is still waited for; the third second ends
    // the round.
    EXPECT_EQ(config.stations->state, STA_WAITING);
    tick_for(1);
    EXPECT_EQ(config.stations->state, STA_GAVE_UP);
    tick_for(10);
    // With no retries the secondary gets nothing at all, not even a first request, though the log
    // line below names it.
    EXPECT_EQ(take(), (std::vector<std::string>{"unauthorize " + kTextA, kToPrimary}));
    EXPECT_TRUE(log.contains("secondary accept-request retries exhausted"));
}

struct incomplete_case {
    const char *name;
    // Damages one field of the secondary's configuration. A plain function pointer suffices, as
    // the lambdas passed in capture nothing.
    void (*spoil)(radius_server &);
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const incomplete_case &c, std::ostream *os)
{
    *os << c.name;
}

class IncompleteSecondary : public Timeline, public ::testing::WithParamInterface<incomplete_case> {};

TEST_P(IncompleteSecondary, IsNeverUsed)
{
    // Must come before the registration, since the retries for the secondary are fixed when the
    // round starts.
    GetParam().spoil(config.secondary);
    log_capture log(7);
    station_registered(kMacA);
    EXPECT_EQ(config.stations->secondary_retries, 0);
    tick_for(20);
    // The round ends after the primary's 8 requests, at +8 s, so the 20 ticks also show that
    // nothing follows.
    EXPECT_EQ(take(), join({{"unauthorize " + kTextA}, repeat(kToPrimary, 8)}));
    EXPECT_EQ(config.stations->state, STA_GAVE_UP);
    EXPECT_TRUE(log.contains("no secondary server configured " + kTextA +
                             ", giving up and preserving authorization 0\n"));
}

INSTANTIATE_TEST_SUITE_P(Fields, IncompleteSecondary,
                         ::testing::Values(incomplete_case{"no_port", [](radius_server &s) { s.port = 0; }},
                                           incomplete_case{"no_secret",
                                                           [](radius_server &s) {
                                                               free(s.secret);
                                                               // Cleared after the free so that a later free of the
                                                               // same field does not release it twice; the other
                                                               // string fields are treated alike.
                                                               s.secret = nullptr;
                                                           }},
                                           incomplete_case{"no_password",
                                                           [](radius_server &s) {
                                                               free(s.password);
                                                               s.password = nullptr;
                                                           }},
                                           incomplete_case{"no_server",
                                                           [](radius_server &s) {
                                                               free(s.server);
                                                               s.server = nullptr;
                                                           }}),
                         [](const ::testing::TestParamInfo<incomplete_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Timeline, TwoStationsGetIndependentRoundsWithDifferentIdentifiers)
{
    station_registered(kMacA);
    station_registered(kMacB);
    take();
    ASSERT_EQ(requests.size(), 2u);
    // Byte 1 of a RADIUS datagram is the Identifier, by which a reply finds its request. Two open
    // requests to one server must therefore differ in it.
    EXPECT_NE(requests[0].bytes[1], requests[1].bytes[1]);
    station *a = config.stations;
    // New records go to the end of the table, so the station registered second follows the first.
    station *b = a->next;
    ASSERT_NE(b, nullptr);
    ASSERT_NE(radius_find(a), nullptr);
    ASSERT_NE(radius_find(b), nullptr);
    EXPECT_EQ(radius_find(a)->identifier, requests[0].bytes[1]);
    EXPECT_EQ(radius_find(b)->identifier, requests[1].bytes[1]);
    apply_radius_result(a, true);
    EXPECT_EQ(b->state, STA_WAITING);
}

// After lost events the driver's whole list comes in: only stations without a
// record start a round; a known one keeps its state and its request.
TEST_F(Timeline, ListedStationStartsARoundOnlyWhenUnknown)
{
    station_registered(kMacA);
    take();
    station_listed(kMacA);
    station_listed(kMacB);
    EXPECT_EQ(take(),
              (std::vector<std::string>{"unauthorize " + kTextB, "request primary 02-AA-BB-CC-DD-EE"}));
    // The head of the table is still the first station; being listed again neither sent a request
    // nor ended its wait.
    EXPECT_EQ(config.stations->state, STA_WAITING);
}

// A request waits one whole timeout for its answer wherever in a second it
// left: at x.9 s the next second's tick must not retransmit it.
class SubSecond : public Timeline, public ::testing::WithParamInterface<int> {};

TEST_P(SubSecond, RetransmitsOnlyAfterAWholeTimeout)
{
    fake_now_ms = GetParam();
    station_registered(kMacA);
    EXPECT_EQ(take(), (std::vector<std::string>{"unauthorize " + kTextA, kToPrimary}));
    // Taken before the clock moves, as the deadline is measured from this moment. For the 900 ms
    // case it is 1000900, so the timeout ends at 1001900.
    const int64_t sent = clock_ms();
    // The main loop sleeps no longer than this.
    EXPECT_EQ(station_next_due(), sent + 1000);
    // Nine steps of 100 ms, the last one 100 ms before the deadline. In the 900 ms case the first
    // step already enters the next second, at 1001000, where a timer counting whole seconds would
    // fire after a tenth of its time.
    for (int64_t at = sent + 100; at < sent + 1000; at += 100) {
        fake_now = static_cast<time_t>(at / 1000);
        fake_now_ms = static_cast<int>(at % 1000);
        process_timeouts();
    }
    EXPECT_EQ(take(), std::vector<std::string>{}) << "retransmitted before the timeout";
    fake_now = static_cast<time_t>((sent + 1000) / 1000);
    fake_now_ms = static_cast<int>((sent + 1000) % 1000);
    process_timeouts();
    EXPECT_EQ(take(), std::vector<std::string>{kToPrimary});
    // The fake clock is shared by the whole test program, so the odd milliseconds are not left
    // behind.
    fake_now_ms = 0;
}

INSTANTIATE_TEST_SUITE_P(IntoTheSecond, SubSecond, ::testing::Values(50, 900),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "at" + std::to_string(info.param) + "ms";
                         });

// At the bound the oldest record that is not accepted goes as a station that
// left would (deny entry lifted, kicked while never admitted); accepted
// stations stay tracked; the drops are summed up once a second.
TEST_F(Timeline, FullTableDropsOldestRecordNotAccepted)
{
    config.station_max = 3;
    const uint8_t kMacC[6] = {0x02, 0, 0, 0, 0, 0x0c};
    const uint8_t kMacD[6] = {0x02, 0, 0, 0, 0, 0x0d};
    station_registered(kMacA);
    // Makes the oldest record an accepted one, so that the second station is the oldest that may
    // go.
    apply_radius_result(station_find(kMacA), true);
    station_registered(kMacB);
    station_registered(kMacC);
    take();
    log_capture log(1);
    station_registered(kMacD);
    EXPECT_EQ(take(),
              (std::vector<std::string>{"delacl " + kTextB, "kick " + kTextB, "unauthorize 02:00:00:00:00:0d",
                                        "request primary 02-00-00-00-00-0D"}));
    EXPECT_EQ(station_count(), 3u);
    EXPECT_NE(station_find(kMacA), nullptr);
    EXPECT_EQ(station_find(kMacB), nullptr);
    // A drop writes nothing by itself; the summary comes from process_timeouts once the clock has
    // reached the next second.
    EXPECT_EQ(log.text(), "");
    ++fake_now;
    process_timeouts();
    EXPECT_EQ(log.text(), "[CRIT]:station table full, 1 records dropped\n");
}

TEST_F(Timeline, TableFullOfAcceptedStationsKeepsThemAndTurnsTheNewcomerAway)
{
    config.station_max = 2;
    station_registered(kMacA);
    station_registered(kMacB);
    apply_radius_result(station_find(kMacA), true);
    apply_radius_result(station_find(kMacB), true);
    take();
    const uint8_t kMacC[6] = {0x02, 0, 0, 0, 0, 0x0c};
    station_registered(kMacC);
    // The newcomer is kicked and nothing else: no deny entry, no request and no record, so nothing
    // remains to be cleaned up for it later.
    EXPECT_EQ(take(), std::vector<std::string>{"kick 02:00:00:00:00:0c"});
    EXPECT_EQ(station_count(), 2u);
    EXPECT_EQ(station_find(kMacC), nullptr);
}

// A round given up frees its identifier at once: a crowd whose requests go
// unanswered holds the window only for its retries, not until it expires.
TEST_F(Timeline, GivenUpRequestsLetALateStationOut)
{
    for (unsigned i = 0; i < RADIUS_IN_FLIGHT_MAX; ++i) {
        // The index is spread over the last two bytes so that more than 256 stations would still
        // differ. The first byte, 0x0a, keeps them apart from kMacA.
        const uint8_t mac[6] = {0x0a, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        station_registered(mac);
    }
    take();
    // The crowd holds all the places for open requests, so this station has a record but its
    // request may have to wait.
    station_registered(kMacA);
    int waited = 0;
    // Looks for the late station's request among the newest events. Each call takes the list, so
    // events it has looked through are gone.
    auto to_a = [&] {
        for (const std::string &e : take())
            if (e == kToPrimary)
                return true;
        return false;
    };
    // Checked before the first tick, so a request that leaves at once counts as a wait of 0. The
    // bound of 70 ends the loop if none ever comes, and the expectation below then fails.
    while (!to_a() && waited < 70) {
        tick_for(1);
        ++waited;
    }
    // Its first request goes at the first retransmission due, ahead of them.
    EXPECT_LE(waited, config.request_timeout);
}

TEST_F(Timeline, ScanAuthenticatesDriverStationsInItsOrder)
{
    // An entry is built from a pair of pointers, the first byte and one past the sixth. The second
    // station is put first so that driver order and address order differ.
    driver_station_list = {{kMacB, kMacB + 6}, {kMacA, kMacA + 6}};
    scan_stations();
    EXPECT_EQ(take(), (std::vector<std::string>{"unauthorize " + kTextB, "request primary 02-AA-BB-CC-DD-EE",
                                                "unauthorize " + kTextA, kToPrimary}));
    EXPECT_EQ(std::string(mac_text(config.stations->mac)), kTextB);
}

TEST(MacText, FormatsLowerCaseAndZeroForNone)
{
    // 0x01 and 0 show that a byte keeps its leading zero, and the letters show the lower case.
    const uint8_t mac[6] = {0xAB, 0x01, 0xff, 0, 0x10, 0x9c};
    EXPECT_STREQ(mac_text(mac), "ab:01:ff:00:10:9c");
    EXPECT_STREQ(mac_text(nullptr), "00:00:00:00:00:00");
}

} // namespace

// Accounting-Requests: what each event carries, how the queue retransmits,
// gives up and bounds itself, and which responses it believes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "acct.h"
#include "radius_wire.h"
#include "wire_packets.h"

namespace {

// Drives an accounting queue with made-up clock values and no socket, so cases about long waits
// run at once. The queue is given record as its way to send, so each packet it puts out lands in
// sent; tests inspect it there, or build the server's reply from it with response_to and hand that
// back through respond. Time moves only by the values a test passes in, so a retransmission needs
// a call to acct_tick. SetUp starts a queue for every test, and a test calls start again when it
// needs other limits.
const std::string kSecret = "acctsecret";
// event() passes this address as bytes and again as text, so the two have to be changed together.
const uint8_t kMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x0e};

class Acct : public ::testing::Test {
protected:
    acct_queue queue;
    std::vector<bytes> sent;
    nas_identity nas = {};

    void SetUp() override
    {
        nas.nas_identifier = "ap-hall";
        auto *sin = reinterpret_cast<sockaddr_in *>(&nas.address);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.9", &sin->sin_addr);
        start(3000, 3, 8, 4);
    }

    // Sets the queue up anew with the given limits but leaves sent alone; a test that counts
    // packets after a second start has to clear it itself.
    void start(int64_t timeout_ms, unsigned tries, unsigned capacity, unsigned window,
               int64_t max_timeout_ms = 12000)
    {
        acct_settings settings = {kSecret.c_str(), timeout_ms, max_timeout_ms, tries, capacity, window};
        acct_init(&queue, &settings, record, this);
    }

    // Copies the packet and reports its full length, as a send that took everything would. The
    // context is the fixture handed to acct_init, which lets a static function reach sent.
    static int record(void *context, const uint8_t *data, size_t len)
    {
        static_cast<Acct *>(context)->sent.emplace_back(data, data + len);
        return static_cast<int>(len);
    }

    // The pointers are to constants that outlive the test, so an event may be copied or queued
    // freely. The fixed last value is the event time the packet checks look for.
    acct_event event(uint32_t status, uint32_t session_time = 0, uint32_t cause = 0)
    {
        return {status, kMac, "02-AA-BB-CC-DD-0E", "0000ABCD-00000001", session_time, cause, 1800000000};
    }

    // The Accounting-Response a server would send to request.
    static bytes response_to(const bytes &request, const std::string &secret = kSecret)
    {
        // A bare 20-byte header: code 5 is Accounting-Response, then the request's identifier and
        // the length in two bytes. The authenticator is computed with the one from bytes 4 to 19
        // of the request, which ties the reply to that one send, and only then copied into place.
        bytes r = {5, request[1], 0, 20};
        r.resize(20, 0);
        bytes auth = authenticator_of(r, bytes(request.begin() + 4, request.begin() + 20), secret);
        std::copy(auth.begin(), auth.end(), r.begin() + 4);
        return r;
    }

    // True means the response completed a record; a response that is not believed, or comes too
    // late, gives false.
    bool respond(const bytes &response, int64_t now = 1000)
    {
        return acct_handle_response(&queue, response.data(), response.size(), now);
    }
};

TEST_F(Acct, EachEventNamesStationAndAccessPoint)
{
    struct {
        const char *name;
        acct_event ev;
        bool station;
        bool session_time;
        uint32_t cause;
    } cases[] = {
        {"Start", event(ACCT_START), true, false, 0},
        {"Interim-Update", event(ACCT_INTERIM_UPDATE, 600), true, true, 0},
        {"Stop, Lost-Carrier", event(ACCT_STOP, 754, ACCT_CAUSE_LOST_CARRIER), true, true, 2},
        {"Stop, Admin-Reset", event(ACCT_STOP, 12, ACCT_CAUSE_ADMIN_RESET), true, true, 6},
        {"Accounting-On", {ACCT_ON, nullptr, nullptr, nullptr, 0, 0, 1800000000}, false, false, 0},
        {"Accounting-Off", {ACCT_OFF, nullptr, nullptr, nullptr, 0, 0, 1800000000}, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        // No case is answered, so on a queue shared by all of them the window of 4 would hold back
        // the fifth packet.
        start(3000, 3, 8, 4);
        ASSERT_TRUE(acct_submit(&queue, &c.ev, &nas, 0));
        ASSERT_EQ(sent.size(), 1u);
        const bytes &p = sent[0];
        EXPECT_EQ(p[0], 4);
        EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size()));
        // An Accounting-Request is signed with 16 zero bytes where its authenticator will stand,
        // unlike a response, which is signed with the request's.
        EXPECT_EQ(bytes(p.begin() + 4, p.begin() + 20), authenticator_of(p, bytes(16, 0), kSecret));
        // The numbers are RADIUS attribute types: 40 status type, 32 and 4 the access point's
        // identifier and address, 55 event time, 31 and 1 the station as calling station and user
        // name, 44 session id, 46 session time, 49 terminate cause.
        auto attrs = attributes_of(p);
        ASSERT_NE(find_attr(attrs, 40), nullptr);
        EXPECT_EQ(u32_of(*find_attr(attrs, 40)), c.ev.status);
        ASSERT_NE(find_attr(attrs, 32), nullptr);
        EXPECT_EQ(*find_attr(attrs, 32), text_bytes("ap-hall"));
        ASSERT_NE(find_attr(attrs, 4), nullptr);
        EXPECT_EQ(*find_attr(attrs, 4), bytes({10, 0, 0, 9}));
        ASSERT_NE(find_attr(attrs, 55), nullptr);
        EXPECT_EQ(u32_of(*find_attr(attrs, 55)), 1800000000u);
        EXPECT_EQ(find_attr(attrs, 41), nullptr) << "no Acct-Delay-Time on the first send";
        EXPECT_EQ(find_attr(attrs, 31) != nullptr, c.station);
        EXPECT_EQ(find_attr(attrs, 1) != nullptr, c.station);
        EXPECT_EQ(find_attr(attrs, 44) != nullptr, c.station);
        if (c.station) {
            EXPECT_EQ(*find_attr(attrs, 31), text_bytes("02-AA-BB-CC-DD-0E"));
            EXPECT_EQ(*find_attr(attrs, 1), text_bytes("02-AA-BB-CC-DD-0E"));
        }
        const bytes *session_time = find_attr(attrs, 46);
        EXPECT_EQ(session_time != nullptr, c.session_time);
        if (session_time != nullptr) {
            EXPECT_EQ(u32_of(*session_time), c.ev.session_time);
        }
        const bytes *cause = find_attr(attrs, 49);
        // An absent attribute counts as 0, which the table uses for events that carry no cause.
        EXPECT_EQ(cause != nullptr ? u32_of(*cause) : 0u, c.cause);
    }
}

TEST_F(Acct, RetransmitsWithDelayTimeANewIdentifierAndADoublingWaitThenGivesUp)
{
    // Four sends, with waits that double from 3 s up to 8 s: sent at 100000, 103000, 109000 and
    // 117000, given up at 125000.
    start(3000, 4, 8, 4, 8000);
    acct_event ev = event(ACCT_START);
    acct_submit(&queue, &ev, &nas, 100000);
    EXPECT_EQ(acct_next_due(&queue), 103000) << "the loop must wake for the retransmission";
    acct_tick(&queue, 102900);
    ASSERT_EQ(sent.size(), 1u);
    acct_tick(&queue, 103000);
    ASSERT_EQ(sent.size(), 2u);
    // A reference into sent, good only until the next packet is recorded, as the vector may then
    // move its elements.
    const bytes &again = sent[1];
    EXPECT_NE(again[1], sent[0][1]);
    EXPECT_EQ(bytes(again.begin() + 4, again.begin() + 20), authenticator_of(again, bytes(16, 0), kSecret));
    auto attrs = attributes_of(again);
    ASSERT_NE(find_attr(attrs, 41), nullptr);
    EXPECT_EQ(u32_of(*find_attr(attrs, 41)), 3u);

    // 3 s, then 6 s, then the bound of 8 s.
    EXPECT_EQ(acct_next_due(&queue), 109000);
    acct_tick(&queue, 108900);
    EXPECT_EQ(sent.size(), 2u);
    acct_tick(&queue, 109000);
    ASSERT_EQ(sent.size(), 3u);
    // The delay counts from the event, not from the previous send: 109000 - 100000 is 9 s.
    EXPECT_EQ(u32_of(*find_attr(attributes_of(sent[2]), 41)), 9u);
    EXPECT_EQ(acct_next_due(&queue), 117000);
    acct_tick(&queue, 117000);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(acct_next_due(&queue), 125000);
    EXPECT_EQ(acct_take_lost(&queue, nullptr), 0u);
    acct_tick(&queue, 125000); // four sends made: lost, never sent again
    EXPECT_EQ(sent.size(), 4u);
    // Starts at a value the queue would not report, so the 0 expected below shows that it was
    // written: this record was lost to silence, not to a full queue.
    unsigned full = 9;
    EXPECT_EQ(acct_take_lost(&queue, &full), 1u);
    EXPECT_EQ(full, 0u);
    EXPECT_TRUE(queue.requests.empty());
    EXPECT_EQ(acct_next_due(&queue), -1);
    acct_tick(&queue, 200000);
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(Acct, ASlowServersAnswerToAnEarlierSendCompletesTheRecord)
{
    // Two records, each sent three times before the server's first answers come.
    start(1000, 5, 8, 4);
    acct_event ev = event(ACCT_START);
    acct_submit(&queue, &ev, &nas, 0);
    acct_submit(&queue, &ev, &nas, 0);
    // The second wait is twice the first, so the third sends fall due at 1000 + 2000. Each tick
    // sends both records, which puts the first record's packets at 0, 2 and 4 in sent and the
    // second's at 1, 3 and 5.
    acct_tick(&queue, 1000);
    acct_tick(&queue, 3000);
    ASSERT_EQ(sent.size(), 6u);
    std::set<uint8_t> ids;
    for (const bytes &p : sent)
        ids.insert(p[1]);
    EXPECT_EQ(ids.size(), sent.size()) << "every send waiting for its answer has its own identifier";

    // The first record answered to its first send, the second to its second.
    EXPECT_TRUE(respond(response_to(sent[0])));
    EXPECT_TRUE(respond(response_to(sent[3])));
    EXPECT_TRUE(queue.requests.empty());
    for (const bytes &late : {sent[1], sent[2], sent[4], sent[5]})
        EXPECT_FALSE(respond(response_to(late))) << "a record is done once";
    acct_tick(&queue, 60000);
    EXPECT_EQ(sent.size(), 6u);
    EXPECT_EQ(acct_take_lost(&queue, nullptr), 0u);
}

TEST_F(Acct, IdentifiersOfDoneRecordsAreTakenAgainNeverThoseStillWaiting)
{
    // One record keeps waiting while 300 others come and go: the waiting
    // record's identifiers are never handed out, so no answer is mistaken.
    start(1000, 100, 8, 4);
    acct_event ev = event(ACCT_START);
    acct_submit(&queue, &ev, &nas, 0);
    acct_tick(&queue, 1000);
    ASSERT_EQ(sent.size(), 2u);
    std::set<uint8_t> waiting = {sent[0][1], sent[1][1]};
    // An identifier is one byte, so 300 records cannot pass without reusing some of the 256
    // values. The clock stays at 1000, so the waiting record is not sent again and keeps just the
    // two identifiers noted above.
    for (int i = 0; i < 300; ++i) {
        acct_submit(&queue, &ev, &nas, 1000);
        const bytes &p = sent.back();
        EXPECT_EQ(waiting.count(p[1]), 0u) << "identifier " << int{p[1]} << " taken twice";
        ASSERT_TRUE(respond(response_to(p)));
    }
    EXPECT_TRUE(respond(response_to(sent[0])));
    EXPECT_TRUE(queue.requests.empty());
}

TEST_F(Acct, BelievesOnlyTheVerifiedResponseToARequestInFlight)
{
    acct_event ev = event(ACCT_START);
    acct_submit(&queue, &ev, &nas, 0);
    // A copy, since it is still used after further calls into the queue.
    const bytes request = sent[0];
    bytes wrong_id = response_to(request);
    wrong_id[1] ^= 0x40;
    bytes forged = response_to(request, "guess");
    bytes wrong_code = response_to(request);
    wrong_code[0] = 2;
    // The last one is a byte short of the 20-byte header. None of these may remove the record, or
    // a stray packet would end its retransmission.
    for (const bytes &r : {wrong_id, forged, wrong_code, bytes(request.begin(), request.begin() + 19)})
        EXPECT_FALSE(respond(r));
    EXPECT_EQ(queue.requests.size(), 1u);
    EXPECT_TRUE(respond(response_to(request)));
    EXPECT_TRUE(queue.requests.empty());
    EXPECT_FALSE(respond(response_to(request))) << "a repeated response is not a second answer";
    // Well past the first wait of 3 s, so a record still held would have been sent again here.
    acct_tick(&queue, 10000);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Acct, WindowHoldsBackAndTheBoundRefuses)
{
    // The capacity of 6 includes the records in flight: 2 are sent, 4 wait behind the window, and
    // the seventh is refused.
    start(3000, 3, 6, 2);
    acct_event ev = event(ACCT_START);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(acct_submit(&queue, &ev, &nas, 0));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_FALSE(acct_submit(&queue, &ev, &nas, 0));
    unsigned full = 0;
    // A refused record counts as lost and, separately, as lost to a full queue.
    EXPECT_EQ(acct_take_lost(&queue, &full), 1u);
    EXPECT_EQ(full, 1u);
    // Each response lets the next one out, in the order of the events.
    EXPECT_TRUE(respond(response_to(sent[0])));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(respond(response_to(sent[1])));
    EXPECT_TRUE(respond(response_to(sent[2])));
    EXPECT_EQ(sent.size(), 5u);
    std::set<uint8_t> ids;
    for (const bytes &p : sent)
        ids.insert(p[1]);
    EXPECT_EQ(ids.size(), sent.size());
}

TEST(AcctSessionId, UniqueAndOfOneShape)
{
    // The set swallows repeats, so its final size shows whether any id came twice. The 17
    // characters are eight, a dash and eight, the shape event() uses too.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        char id[ACCT_SESSION_ID_SIZE];
        acct_new_session_id(id);
        ASSERT_EQ(strlen(id), 17u);
        EXPECT_EQ(id[8], '-');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace

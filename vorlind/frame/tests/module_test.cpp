// Event core: dispatch order and budget per pass, queue rules, listener
// handling and the fatal assertions with their fixed lines.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coreReset.h"
#include "module.h"
#include "profile.h"

namespace {

// Log that the listeners append to and the tests compare as a whole. Listeners are plain function
// pointers and cannot capture a test's locals, so it has to live at file level; SetUp empties it.
std::vector<std::string> seen;

// Takes exactly DataLen bytes, so payloads need no terminating zero. A null Data gives "-", which
// lets a test tell an event without payload from one that carries text.
std::string payloadOf(const mdEvent *E)
{
    return E->Data ? std::string(static_cast<const char *>(E->Data), E->DataLen) : "-";
}

// Logs its letter, module, event and payload, so event 2 of module 5 with payload "p" reads
// "A:5/2:p".
int listenA(mdEvent *E)
{
    seen.push_back("A:" + std::to_string(E->ModuleID) + "/" + std::to_string(E->EventID) + ":" +
                   payloadOf(E));
    return 0;
}

// Differs from listenA in the letter alone, so the log shows which of the two ran and in what
// order.
int listenB(mdEvent *E)
{
    seen.push_back("B:" + std::to_string(E->ModuleID) + "/" + std::to_string(E->EventID) + ":" +
                   payloadOf(E));
    return 0;
}

// For tests with a single module and event, where the payload is enough to identify the event.
int recordPayload(mdEvent *E)
{
    seen.push_back(payloadOf(E));
    return 0;
}

// The core keeps its tables and queues in the global mdS, so it is reset both before and after
// each test. Otherwise listeners or queued events of one test would show up in the next.
class EventCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetEventCore();
        seen.clear();
        // The tests drive the loop through evloopOnce themselves, so its preparation step is done
        // here, after the reset.
        evloopRunPrepare();
    }
    void TearDown() override { resetEventCore(); }

    // One loop pass; the guard keeps it from blocking once nothing is armed.
    static void pass()
    {
        // Static storage means the guard is zero-initialised before its first evloopTimeoutCreate.
        static evloopTimeout guard;
        evloopTimeoutCreate(
            &guard, "guard", [](void *) {}, nullptr);
        // A zero delay makes the guard due at once, so evloopOnce has something to return for even
        // when the dispatch timer is idle.
        evloopTimeoutRegister(&guard, 0, 0);
        evloopOnce();
        // Taken out again so that the next pass registers it afresh and the guard cannot outlast
        // the test in the loop.
        evloopTimeoutUnregister(&guard);
    }
    // Queues event 0 of the WLAN module with the bytes of Tag as payload. A failed ASSERT_EQ in a
    // helper returns from the helper alone; the test carries on but is marked as failed.
    static void create(uint32_t Priority, const std::string &Tag)
    {
        ASSERT_EQ(mdCreateEvent(mdModuleID_WLAN, Priority, 0, Tag.data(), static_cast<uint32_t>(Tag.size())),
                  0);
    }
    // The table has to come first, because registering a listener without one is a fatal
    // assertion. The listener sits on event 0, the one that create() uses.
    static void withRecorder()
    {
        mdEventTableRegister(mdModuleID_WLAN, 4);
        mdListenTableRegister(mdModuleID_WLAN, 0, recordPayload);
    }
};

// Six events need six passes: H1 to H3 leave in passes 1 to 3, and L1 follows in pass 4, once the
// high queue is empty.
TEST_F(EventCore, HighQueueIsServedFirstAndLowWaitsWhileItIsBusy)
{
    withRecorder();
    for (const char *t : {"H1", "H2", "H3"})
        create(mdEventPriority_High, t);
    for (const char *t : {"L1", "L2", "L3"})
        create(mdEventPriority_Low, t);
    const std::vector<std::string> order = {"H1", "H2", "H3", "L1", "L2", "L3"};
    for (size_t p = 1; p <= 6; p++) {
        pass();
        // After pass p the log must equal the first p entries, so pass 4 expects H1, H2, H3, L1.
        // This catches both a pass that delivers too much and one that delivers out of order.
        EXPECT_EQ(seen, std::vector<std::string>(order.begin(), order.begin() + p)) << "pass " << p;
        // The dispatch timer has to stay armed while events remain, here after passes 1 to 5, or
        // the rest would never be delivered. After the sixth it must be idle.
        EXPECT_EQ(mdS.EventDispatchTimer.Armed != 0, p <= 5) << "re-arming after pass " << p;
    }
    EXPECT_EQ(mdS.QueueLen[0] + mdS.QueueLen[1], 0u);
}

// Checks how many events one pass takes from the low queue while the high queue is empty. With
// threshold 512 and 12 at once, 600 queued events drop to 512 - 12 = 500 in the first pass; 500 is
// below the threshold, so the following passes take one each, to 499 and 498.
TEST_F(EventCore, PassBudgetFollowsThresholdAndDispatchOnce)
{
    struct Case {
        uint32_t Threshold, Once, Queued;
        // Queue length expected after each pass; the number of entries is also the number of
        // passes run.
        std::vector<uint32_t> LeftAfterPass;
    };
    const Case cases[] = {
        {512, 12, 600, {500, 499, 498}}, // a long queue is brought down to 500 at once
        {512, 12, 512, {500, 499}},      // exactly the threshold loses 12
        {512, 12, 3, {2, 1, 0}},         // a short queue loses one per pass
        {512, 600, 600, {599, 598}},     // wrapped budget: one per pass
        {20, 20, 30, {0}},               // equal values drain a served queue
        {0, 12, 3, {2, 1, 0}},
    };
    for (const Case &c : cases) {
        // Rows may leave events behind, 498 after the first one, so each row starts from a reset
        // core. The recorder is registered again and the two limits are set after the reset.
        resetEventCore();
        withRecorder();
        mdS.QueueThreshold = c.Threshold;
        mdS.QueueDispatchOnce = c.Once;
        for (uint32_t i = 0; i < c.Queued; i++)
            create(mdEventPriority_Low, "x");
        for (size_t p = 0; p < c.LeftAfterPass.size(); p++) {
            pass();
            EXPECT_EQ(mdS.QueueLen[mdEventPriority_Low], c.LeftAfterPass[p])
                << "threshold " << c.Threshold << " once " << c.Once << " queued " << c.Queued << " pass "
                << p + 1;
        }
    }
}

// With a threshold of 0 the low queue is served next to a busy high queue: each pass takes one
// event from both, H1 with L1 and then H2 with L2. Under the limits of the first test L1 had to
// wait for the fourth pass.
TEST_F(EventCore, ZeroThresholdNeverDefersTheLowQueue)
{
    withRecorder();
    mdS.QueueThreshold = 0;
    for (const char *t : {"H1", "H2"})
        create(mdEventPriority_High, t);
    for (const char *t : {"L1", "L2"})
        create(mdEventPriority_Low, t);
    pass();
    EXPECT_EQ(seen, (std::vector<std::string>{"H1", "L1"}));
    pass();
    EXPECT_EQ(seen, (std::vector<std::string>{"H1", "L1", "H2", "L2"}));
}

// Each event goes to the listeners of its own number, in the order they were registered. The first
// event 2 logs A, B, A, event 1 logs B alone, and the second event 2 logs A, B, A again, seven
// entries in all.
TEST_F(EventCore, ListenersRunInRegistrationOrderAndEventsInCreationOrder)
{
    // A table of 3 covers events 0 to 2, so 2 is the highest number a listener can be registered
    // for.
    mdEventTableRegister(mdModuleID_MC, 3);
    mdListenTableRegister(mdModuleID_MC, 2, listenA);
    mdListenTableRegister(mdModuleID_MC, 2, listenB);
    mdListenTableRegister(mdModuleID_MC, 2, listenA); // twice: runs twice
    mdListenTableRegister(mdModuleID_MC, 1, listenB);
    ASSERT_EQ(mdCreateEvent(mdModuleID_MC, mdEventPriority_High, 2, "p", 1), 0);
    // A null pointer with a length of 7, and on the next line a valid pointer with a length of 0,
    // must both arrive without payload. payloadOf looks at Data, so the "-" in the expected log
    // shows that Data is null in both cases.
    ASSERT_EQ(mdCreateEvent(mdModuleID_MC, mdEventPriority_High, 1, nullptr, 7), 0);
    ASSERT_EQ(mdCreateEvent(mdModuleID_MC, mdEventPriority_High, 2, "q", 0), 0);
    // One event leaves the queue per pass, so three events take three passes.
    for (int i = 0; i < 3; i++)
        pass();
    EXPECT_EQ(seen, (std::vector<std::string>{"A:5/2:p", "B:5/2:p", "A:5/2:p", "B:5/1:-", "A:5/2:-",
                                              "B:5/2:-", "A:5/2:-"}));
}

// A caller may reuse its buffer as soon as mdCreateEvent returns, so the queued event has to own
// its bytes.
TEST_F(EventCore, PayloadIsAPrivateCopy)
{
    withRecorder();
    char data[] = "abc";
    ASSERT_EQ(mdCreateEvent(mdModuleID_WLAN, mdEventPriority_Low, 0, data, 3), 0);
    // Looked at before pass(), which takes the event off the queue; the pointer is not used after
    // that.
    const mdEvent *queued = mdS.EventQueue[mdEventPriority_Low].Head;
    ASSERT_NE(queued, nullptr);
    EXPECT_NE(queued->Data, static_cast<void *>(data));
    // Changed while the event still waits. Had the queue kept the caller's pointer, the listener
    // would log "Xbc".
    data[0] = 'X';
    pass();
    EXPECT_EQ(seen, (std::vector<std::string>{"abc"}));
}

// An event without a receiver is turned down with -1, which is an ordinary result and not a fatal
// assertion.
TEST_F(EventCore, EventsNobodyReceivesAreNotQueued)
{
    mdEventTableRegister(mdModuleID_WLAN, 4);
    mdListenTableRegister(mdModuleID_WLAN, 1, listenA);
    struct Case {
        uint32_t Module, Event;
    };
    // Event 0 lies inside the table but has no listener, 4 is the first number past a table of
    // four, and 9 is further out. The last two modules have no table at all.
    for (Case c : {Case{mdModuleID_WLAN, 0}, Case{mdModuleID_WLAN, 4}, Case{mdModuleID_WLAN, 9},
                   Case{mdModuleID_Main, 0}, Case{mdModuleID_MC, 0}}) {
        EXPECT_EQ(mdCreateEvent(c.Module, mdEventPriority_High, c.Event, nullptr, 0), -1)
            << "module " << c.Module << " event " << c.Event;
    }
    // A refused event must leave no trace: no count, no queue entry and no armed timer that would
    // wake the loop for nothing.
    EXPECT_EQ(mdS.QueueLen[0], 0u);
    EXPECT_EQ(mdS.EventQueue[0].Head, nullptr);
    EXPECT_FALSE(mdS.EventDispatchTimer.Armed);
}

// Registering again with the same count logs a message and leaves the table as it is, so the
// listener still gets its event. A count of 8 replaces the table and loses the listener, after
// which the same event is refused with -1.
TEST_F(EventCore, SameSizedTableAgainKeepsListenersOtherSizeDropsThem)
{
    mdEventTableRegister(mdModuleID_WLAN, 4);
    mdListenTableRegister(mdModuleID_WLAN, 0, listenA);
    // Kept for a comparison of addresses: the repeated registration must leave this very table in
    // place, not an equal new one.
    mdEventEntry *table = mdS.ModuleTable[mdModuleID_WLAN].EventTable;
    // Capturing starts after the first registration, so the message found can come from the repeat
    // alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mdEventTableRegister(mdModuleID_WLAN, 4), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("mdEventTableRegister: Event table is already registered."));
    EXPECT_EQ(mdS.ModuleTable[mdModuleID_WLAN].EventTable, table);
    EXPECT_EQ(mdCreateEvent(mdModuleID_WLAN, mdEventPriority_Low, 0, nullptr, 0), 0);
    pass();
    ASSERT_EQ(seen.size(), 1u);

    // The result is 0 here as well, so a caller cannot tell from it that the listeners are gone
    // and must be registered again.
    EXPECT_EQ(mdEventTableRegister(mdModuleID_WLAN, 8), 0);
    EXPECT_EQ(mdS.ModuleTable[mdModuleID_WLAN].EventNum, 8u);
    EXPECT_EQ(mdCreateEvent(mdModuleID_WLAN, mdEventPriority_Low, 0, nullptr, 0), -1);
}

// Callbacks are registered for MC, WLAN and Main but must run in the order of the module numbers.
// The second WLAN callback replaces the first, so 1 appears in the result and 0 does not.
TEST_F(EventCore, ListenInitCallbacksRunOnceInModuleOrder)
{
    // Static so that lambdas without captures, which convert to plain function pointers, can reach
    // it. It then outlives a run of the test, hence the clear().
    static std::vector<int> calls;
    calls.clear();
    mdListenInitCBRegister(mdModuleID_MC, [] { calls.push_back(5); });
    mdListenInitCBRegister(mdModuleID_WLAN, [] { calls.push_back(0); });
    mdListenInitCBRegister(mdModuleID_WLAN, [] { calls.push_back(1); }); // replaces
    mdListenInitCBRegister(mdModuleID_Main, [] { calls.push_back(-1); });
    mdListenInitCBInvoke();
    EXPECT_EQ(calls, (std::vector<int>{-1, 1, 5}));
}

// Runs without the fixture because it needs the state before mdInit. A module may store its
// callback that early, so mdInit has to fill in its limits without wiping what is already stored.
TEST(EventCoreStart, ListenInitCallbackStoredBeforeTheCoreStartsSurvivesIt)
{
    static int runs;
    resetEventCore();
    // Unregistered before mdS is overwritten, so that the loop does not keep a timer whose memory
    // has just been cleared.
    evloopTimeoutUnregister(&mdS.EventDispatchTimer);
    mdS = mdState{}; // not started
    mdListenInitCBRegister(mdModuleID_MC, [] { runs++; });
    mdInit();
    EXPECT_EQ(mdS.QueueThreshold, 512u);
    EXPECT_EQ(mdS.QueueDispatchOnce, 12u);
    mdListenInitCBInvoke();
    EXPECT_EQ(runs, 1);
    // Puts the core back for later tests, which must not find the callback stored here.
    resetEventCore();
}

// --------------------------------------------------------- assertions ---

int someListener(mdEvent *)
{
    return 0;
}

// Address-space limits would hit the emulator or the sanitizer's own
// allocator rather than the code under test.
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__)
#define CORE_MEMORY_LIMIT_TESTS 0
#else
#define CORE_MEMORY_LIMIT_TESTS 1

// Takes away the address space the process could still get and, unless only
// large blocks are to fail, every byte of heap left.
void exhaustMemory(bool OnlyLarge = false)
{
    rlimit lim{0, RLIM_INFINITY};
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        // The first number in statm is the size of the whole address space in pages. If it cannot
        // be read, pages stays 0, and a limit of 0 refuses further growth just as well.
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    // The limit equals the current size, for example 2000 pages of 4096 bytes make 8192000. New
    // mappings then fail, while memory the heap already holds can still be handed out.
    lim.rlim_cur = pages * static_cast<unsigned long>(getpagesize());
    setrlimit(RLIMIT_AS, &lim);
    // Stopping here leaves small allocations working from the existing heap, while a block that
    // needs a new mapping fails.
    if (OnlyLarge)
        return;
    // Chained so the compiler cannot drop allocations whose result is unused.
    static void *volatile chain;
    // Blocks of 64 KiB use up most of the heap quickly, then blocks of 16 bytes take the gaps too
    // small for them. Each size is repeated until malloc returns null.
    for (size_t size : {size_t{65536}, size_t{16}}) {
        while (void **block = static_cast<void **>(malloc(size))) {
            *block = chain;
            // Nothing is freed again: this runs in the child process of an exit test, which ends
            // right after the failing call.
            chain = block;
        }
    }
}
#endif

// How printf renders a null %p is the C library's choice: "(nil)" on glibc,
// "0" on musl.
const std::string kNullPtr = [] {
    char text[32];
    snprintf(text, sizeof text, "%p", static_cast<void *>(nullptr));
    return std::string(text);
}();

// One call that must end the process, with the text it has to leave on stderr. Run is a plain
// function pointer, so the lambdas below cannot capture anything.
struct AssertCase {
    const char *What;
    void (*Run)();
    std::string Message;
    bool Whole = true; // false: the message goes on with a pointer value
};

// Must stay below kNullPtr: objects in one file are initialised in the order of their definitions,
// and the messages copy its text. The arguments sit just outside the valid ranges: modules end at
// 5, so 6 fails, and a table holds 1 to 256 events, so 0 and 257 fail.
const AssertCase kAssertCases[] = {
    {"listen-init module", [] { mdListenInitCBRegister(6, nullptr); },
     "module.cpp:51: Assertion error in function 'mdListenInitCBRegister' for condition "
     "'!(ModuleID >= mdModuleID_MaxNum || !CB)': Invalid parameters: ModuleID 6, CB " +
         kNullPtr + "\n"},
    {"listen-init callback", [] { mdListenInitCBRegister(0, nullptr); },
     "module.cpp:51: Assertion error in function 'mdListenInitCBRegister' for condition "
     "'!(ModuleID >= mdModuleID_MaxNum || !CB)': Invalid parameters: ModuleID 0, CB " +
         kNullPtr + "\n"},
    {"table module", [] { mdEventTableRegister(6, 4); },
     "module.cpp:90: Assertion error in function 'mdEventTableRegister' for condition "
     "'!(ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256)': Invalid parameters: "
     "ModuleID 6, EventNum 4\n"},
    {"table empty", [] { mdEventTableRegister(1, 0); },
     "module.cpp:90: Assertion error in function 'mdEventTableRegister' for condition "
     "'!(ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256)': Invalid parameters: "
     "ModuleID 1, EventNum 0\n"},
    {"table too large", [] { mdEventTableRegister(1, 257); },
     "module.cpp:90: Assertion error in function 'mdEventTableRegister' for condition "
     "'!(ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256)': Invalid parameters: "
     "ModuleID 1, EventNum 257\n"},
    {"event priority", [] { mdCreateEvent(1, 2, 0, nullptr, 0); },
     "module.cpp:126: Assertion error in function 'mdCreateEvent' for condition "
     "'!(Priority >= mdEventPriority_MaxNum || ModuleID >= mdModuleID_MaxNum)': Invalid "
     "parameters: Priority 2, ModuleID 1\n"},
    {"event module", [] { mdCreateEvent(6, 0, 0, nullptr, 0); },
     "module.cpp:126: Assertion error in function 'mdCreateEvent' for condition "
     "'!(Priority >= mdEventPriority_MaxNum || ModuleID >= mdModuleID_MaxNum)': Invalid "
     "parameters: Priority 0, ModuleID 6\n"},
    {"listener module", [] { mdListenTableRegister(6, 0, nullptr); },
     "module.cpp:231: Assertion error in function 'mdListenTableRegister' for condition "
     "'!(ModuleID >= mdModuleID_MaxNum || !EventCB)': Invalid parameters: ModuleID 6, EventCB " +
         kNullPtr + "\n"},
    {"listener without table", [] { mdListenTableRegister(2, 0, someListener); },
     "module.cpp:238: Assertion error in function 'mdListenTableRegister' for condition "
     "'ModuleTable->EventNum && ModuleTable->EventNum > EventID': Event table is not registered "
     "yet!\n"},
    {"listener beyond table",
     [] {
         // A table of four has events 0 to 3, so 4 is one too far. The condition covers both
         // errors, so the message is the same as for a missing table.
         mdEventTableRegister(1, 4);
         mdListenTableRegister(1, 4, someListener);
     },
     "module.cpp:238: Assertion error in function 'mdListenTableRegister' for condition "
     "'ModuleTable->EventNum && ModuleTable->EventNum > EventID': Event table is not registered "
     "yet!\n"},
    {"profile module", [] { profileGetOpts(6, "SwitchCpuPort", nullptr); },
     "profile.cpp:86: Assertion error in function 'profileGetOpts' for condition '!(ModuleID >= "
     "mdModuleID_MaxNum || !Element)': Invalid parameters: ModuleID 6, Element 0x",
     false},
    {"profile element", [] { profileGetOpts(3, nullptr, nullptr); },
     "profile.cpp:86: Assertion error in function 'profileGetOpts' for condition '!(ModuleID >= "
     "mdModuleID_MaxNum || !Element)': Invalid parameters: ModuleID 3, Element " +
         kNullPtr + "\n"},
};

// EXPECT_EXIT runs each call in a child process, so a table registered by one case does not exist
// for the next. The exit status must be 1, not a signal.
TEST(FatalAssertion, ParameterErrorsNameFileLineAndConditionThenExitWithOne)
{
    for (const AssertCase &c : kAssertCases) {
        // EndsWith allows earlier output but nothing after the message. Where a pointer value
        // follows, the end is not predictable and the fixed part is searched for instead.
        if (c.Whole)
            EXPECT_EXIT(c.Run(), testing::ExitedWithCode(1), testing::EndsWith(c.Message)) << c.What;
        else
            EXPECT_EXIT(c.Run(), testing::ExitedWithCode(1), testing::HasSubstr(c.Message)) << c.What;
    }
}

// Each case first does everything its call depends on and uses up the memory last, so that the
// allocation under test is the one that fails.
TEST(FatalAssertion, AllocationFailuresInTheCore)
{
#if !CORE_MEMORY_LIMIT_TESTS
    GTEST_SKIP() << "needs a plain native build";
#else
    struct Case {
        const char *What;
        void (*Run)();
        const char *Message;
    };
    const Case cases[] = {
        {"table",
         [] {
             // Done while memory is still available, so that start-up does not fail in place of
             // the table allocation.
             mdInit();
             exhaustMemory();
             mdEventTableRegister(2, 256);
         },
         "module.cpp:102: Assertion error in function 'mdEventTableRegister' for condition "
         "'ModuleTable->EventTable': Memory allocation failure\n"},
        {"listener",
         [] {
             // The table is allocated beforehand, which leaves the listener node as the allocation
             // that fails.
             mdEventTableRegister(2, 4);
             exhaustMemory();
             mdListenTableRegister(2, 0, someListener);
         },
         "module.cpp:246: Assertion error in function 'mdListenTableRegister' for condition "
         "'ListenNode': Memory allocation failure\n"},
        {"event",
         [] {
             // Table and listener are both needed here, because an event nobody receives is
             // refused with -1 and would not reach the assertion.
             mdEventTableRegister(2, 4);
             mdListenTableRegister(2, 0, someListener);
             exhaustMemory();
             mdCreateEvent(2, 0, 0, nullptr, 0);
         },
         "module.cpp:141: Assertion error in function 'mdCreateEvent' for condition 'Event': "
         "Memory allocation failure\n"},
        {"payload",
         [] {
             mdEventTableRegister(2, 4);
             mdListenTableRegister(2, 0, someListener);
             const size_t big = size_t{1} << 30;
             // Mapped before the limit is lowered, as the mapping itself needs 1 GiB of address
             // space. Read-only and without reservation, it costs almost no real memory.
             void *src = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
             // With true the small event block can still be allocated, so it is the 1 GiB copy of
             // the payload that fails.
             exhaustMemory(true);
             mdCreateEvent(2, 0, 0, src, static_cast<uint32_t>(big));
         },
         "module.cpp:146: Assertion error in function 'mdCreateEvent' for condition "
         "'Event->Data': Memory allocation failure\n"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(c.Run(), testing::ExitedWithCode(1), testing::EndsWith(c.Message)) << c.What;
#endif
}

} // namespace

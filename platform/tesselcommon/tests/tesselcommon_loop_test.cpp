// Support library event loop, buffered reader and the command shell over
// real loopback connections.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellClient.h"
#include "tesselcommon.h"

// Counts every C++ allocation of the binary, so a test can show a stretch of
// code allocates nothing.
static unsigned long allocCount;

void *operator new(size_t Size)
{
    allocCount++;
    if (void *p = malloc(Size ? Size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t Size)
{
    return operator new(Size);
}
void *operator new(size_t Size, const std::nothrow_t &) noexcept
{
    allocCount++;
    return malloc(Size ? Size : 1);
}
void *operator new[](size_t Size, const std::nothrow_t &T) noexcept
{
    return operator new(Size, T);
}
// These replacements take their memory from malloc themselves; once GCC
// inlines them into a container it sees new paired with free and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *P) noexcept
{
    free(P);
}
void operator delete[](void *P) noexcept
{
    free(P);
}
// The sized forms exist only where the compiler calls them (GCC by default,
// Clang with -fsized-deallocation); elsewhere <new> declares none to replace.
#if defined(__cpp_sized_deallocation)
void operator delete(void *P, size_t) noexcept
{
    free(P);
}
void operator delete[](void *P, size_t) noexcept
{
    free(P);
}
#endif
#pragma GCC diagnostic pop

namespace {

void writeStr(int Fd, const std::string &S)
{
    ssize_t ignored = write(Fd, S.data(), S.size());
    (void)ignored;
}

// ----------------------------------------------------------- event loop ---

struct Counter {
    int Runs = 0;
    // When set, countRun arms this timer again with no delay from inside the handler.
    evloopTimeout *Rearm = nullptr;
};

void countRun(void *Cookie)
{
    auto *c = static_cast<Counter *>(Cookie);
    c->Runs++;
    if (c->Rearm)
        evloopTimeoutRegister(c->Rearm, 0, 0);
}

TEST(EventLoop, ZeroDelayTimerRunsOncePerArmingInTheNextPass)
{
    static evloopTimeout t, keepAwake;
    Counter c;
    evloopTimeoutCreate(&t, "t", countRun, &c);
    evloopTimeoutCreate(
        &keepAwake, "keep", [](void *) {}, nullptr);
    evloopRunPrepare();
    evloopTimeoutRegister(&t, 0, 0);
    evloopTimeoutRegister(&t, 0, 0); // re-arming replaces, it does not add a run
    evloopOnce();
    EXPECT_EQ(c.Runs, 1);
    // With no timer armed and nothing readable the pass would block in poll; this one ends it
    // after about 1 ms.
    evloopTimeoutRegister(&keepAwake, 0, 1000);
    evloopOnce();
    EXPECT_EQ(c.Runs, 1) << "an unarmed timer must not run again";

    // A handler that re-arms itself runs once per pass, not in a loop.
    c.Rearm = &t;
    evloopTimeoutRegister(&t, 0, 0);
    // Runs starts at 1, so the three passes must bring it to 2, 3 and 4.
    for (int pass = 1; pass <= 3; pass++) {
        evloopOnce();
        EXPECT_EQ(c.Runs, 1 + pass);
    }
    // The handler re-armed t in the third pass, so it is pending here and has to be taken off
    // before the count can stay at 4.
    evloopTimeoutUnregister(&t);
    evloopTimeoutRegister(&keepAwake, 0, 1000);
    evloopOnce();
    EXPECT_EQ(c.Runs, 4);
    EXPECT_FALSE(t.Armed);
    evloopTimeoutUnregister(&keepAwake);
}

TEST(EventLoop, ReadyHandlerRunsWhileReadableAndStopsWhenUnregistered)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    static evloopReady r;
    static evloopTimeout keepAwake;
    evloopTimeoutCreate(
        &keepAwake, "keep", [](void *) {}, nullptr);
    Counter c;
    evloopReadReadyCreate(&r, "pipe", p[0], countRun, &c);
    evloopReadyRegister(&r);
    evloopReadyRegister(&r); // repeated registration is harmless
    evloopRunPrepare();
    writeStr(p[1], "x");
    for (int i = 0; i < 3; i++) {
        evloopTimeoutRegister(&keepAwake, 0, 1000);
        evloopOnce();
    }
    EXPECT_EQ(c.Runs, 3) << "level-triggered: the unread byte keeps it readable";
    evloopReadyUnregister(&r);
    evloopReadyUnregister(&r);
    // Nothing else would wake this pass, as the readable pipe is no longer watched.
    evloopTimeoutRegister(&keepAwake, 0, 1000);
    evloopOnce();
    EXPECT_EQ(c.Runs, 3);
    evloopTimeoutUnregister(&keepAwake);
    close(p[0]);
    close(p[1]);
}

// A pass watches every registered descriptor, however many there are, and
// runs the handlers of exactly the readable ones.
TEST(EventLoop, OnePassServesEveryRegisteredDescriptor)
{
    // With the wake pipe, 3 records fit the initial 8 slots, while 40 need 41 and make the set
    // grow to 64.
    for (int count : {3, 40}) {
        // Sized once and not resized afterwards: the loop keeps addresses into readies, and the
        // cookies point into runs.
        std::vector<std::array<int, 2>> pipes(count);
        std::vector<evloopReady> readies(count);
        std::vector<Counter> runs(count);
        for (int i = 0; i < count; i++) {
            ASSERT_EQ(pipe(pipes[i].data()), 0);
            evloopReadReadyCreate(&readies[i], "pipe", pipes[i][0], countRun, &runs[i]);
            evloopReadyRegister(&readies[i]);
        }
        evloopRunPrepare();
        // First, middle and last: 0, 20 and 39 of 40. With 3 pipes that is all of them.
        std::vector<int> readable = {0, count / 2, count - 1};
        for (int i : readable)
            writeStr(pipes[i][1], "x");
        // The bytes are already in the pipes, so poll returns at once and no timer is needed.
        evloopOnce();
        for (int i = 0; i < count; i++) {
            bool want = std::find(readable.begin(), readable.end(), i) != readable.end();
            EXPECT_EQ(runs[i].Runs, want ? 1 : 0) << "descriptor " << i << " of " << count;
        }
        for (int i = 0; i < count; i++) {
            evloopReadyUnregister(&readies[i]);
            close(pipes[i][0]);
            close(pipes[i][1]);
        }
    }
}

// Pipes that stay readable, one ready record each; the first record's handler
// may register the other records, as a shell accepting clients does.
struct PipeSet {
    static constexpr int N = 12;
    // Cookie of one record: gives the static handler its set and its place in it.
    struct Slot {
        PipeSet *Set;
        int Index;
    };
    int P[N][2];
    evloopReady R[N];
    Slot Slots[N];
    int Runs[N] = {};
    int RegisterFrom = N; // the first handler registers records RegisterFrom..N-1

    // Puts one byte in each pipe, which run leaves unread, so the descriptors stay readable.
    // Records from Registered on are prepared but not registered; run does that later.
    void open(int Registered)
    {
        for (int i = 0; i < N; i++) {
            ASSERT_EQ(pipe(P[i]), 0);
            writeStr(P[i][1], "x");
            Slots[i] = {this, i};
            evloopReadReadyCreate(&R[i], "pipe", P[i][0], run, &Slots[i]);
            if (i < Registered)
                evloopReadyRegister(&R[i]);
        }
    }
    // Unregisters first, so the loop does not poll a closed descriptor. For a record that was not
    // registered the call does nothing.
    void close()
    {
        for (int i = 0; i < N; i++) {
            evloopReadyUnregister(&R[i]);
            ::close(P[i][0]);
            ::close(P[i][1]);
        }
    }
    static void run(void *Cookie)
    {
        auto *slot = static_cast<Slot *>(Cookie);
        PipeSet *s = slot->Set;
        s->Runs[slot->Index]++;
        for (int i = s->RegisterFrom; i < N; i++)
            evloopReadyRegister(&s->R[i]);
        // An empty range from now on, so later runs register nothing.
        s->RegisterFrom = N;
    }
};

TEST(EventLoop, PassesAllocateNothingAndRecordsAddedByAHandlerAreServedNextPass)
{
    static PipeSet s;
    evloopRunPrepare();
    // Record 0 is served first, so its run registers records 4 to 11 while the pass is under way.
    s.RegisterFrom = 4;
    s.open(4);
    evloopOnce(); // a handler registers eight more records: more than were ever polled

    // The first pass served only records 0 to 3; without the reset their counts would be one
    // ahead.
    for (int &r : s.Runs)
        r = 0;
    evloopOnce();
    for (int i = 0; i < PipeSet::N; i++)
        EXPECT_EQ(s.Runs[i], 1) << "record " << i << " in the pass after its registration";

    // Counting starts here because the pass above may still have had to enlarge the poll set for
    // the records added by the handler.
    unsigned long before = allocCount;
    for (int pass = 0; pass < 5; pass++)
        evloopOnce();
    unsigned long during = allocCount - before;
    EXPECT_EQ(during, 0u) << "a pass over already registered records allocates";
    s.close();
}

TEST(EventLoop, AbortFromSignalHandlerEndsABlockedPass)
{
    struct sigaction sa {};
    sa.sa_handler = [](int) { evloopAbort(); };
    sigaction(SIGALRM, &sa, nullptr);
    // Opens the wake pipe before the signal can arrive, so evloopAbort has a descriptor to write
    // to.
    evloopRunPrepare();
    EXPECT_FALSE(evloopIsAbort());
    itimerval it{};
    // A single shot after 50 ms; the interval stays zero.
    it.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &it, nullptr);
    long long start = shelltest::nowMs();
    // The 5 s limit is tested only between passes. It covers passes that return without a stop,
    // not one that stays blocked.
    while (!evloopIsAbort() && shelltest::nowMs() - start < 5000)
        evloopOnce(); // nothing registered: blocks until the signal
    EXPECT_TRUE(evloopIsAbort());
    EXPECT_LT(shelltest::nowMs() - start, 5000);
    evloopOnce(); // returns at once after a stop
    // Clears the stop flag and drains the byte that evloopAbort wrote.
    evloopRunPrepare();
    EXPECT_FALSE(evloopIsAbort());
    signal(SIGALRM, SIG_DFL);
}

// ------------------------------------------------------ buffered reader ---

struct ReaderLog {
    bufrd *Reader;
    std::vector<std::string> Seen;
    // Bytes dropped per callback; 0 leaves them in the buffer, which is how the pause on a full
    // buffer is provoked.
    int ConsumeEach = 0;
    bool DestroyOnError = false;
};

// Logs what the buffer holds at each call and appends "!" when the error flag is set, so end of
// file on an empty buffer is logged as "!" alone. Destroying and consuming exclude each other, so
// a destroyed reader is not used again here.
void readerCallback(void *Cookie)
{
    auto *l = static_cast<ReaderLog *>(Cookie);
    bufrd *r = l->Reader;
    l->Seen.push_back(std::string(r->Buf, static_cast<size_t>(r->NBytes)) + (r->Error ? "!" : ""));
    if (r->Error && l->DestroyOnError)
        bufrdDestroy(r);
    else if (l->ConsumeEach)
        bufrdConsume(r, l->ConsumeEach);
}

// Runs N passes, each kept to about 1 ms by a timer when nothing is readable, so a test can also
// show that a callback does not come.
void passes(int N)
{
    static evloopTimeout keepAwake;
    evloopTimeoutCreate(
        &keepAwake, "keep", [](void *) {}, nullptr);
    evloopRunPrepare();
    for (int i = 0; i < N; i++) {
        evloopTimeoutRegister(&keepAwake, 0, 1000);
        evloopOnce();
    }
    evloopTimeoutUnregister(&keepAwake);
}

TEST(BufferedReader, FullBufferPausesUntilConsumed)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    static bufrd r;
    ReaderLog log{&r, {}};
    // Room for 4 bytes: of "abcdef" the reader takes "abcd", and "ef" stays in the pipe.
    bufrdCreate(&r, "rd", p[0], 4, readerCallback, &log);
    writeStr(p[1], "abcdef");
    passes(3);
    ASSERT_EQ(log.Seen, (std::vector<std::string>{"abcd"}))
        << "a full buffer must stop reading and calling back";
    // Leaves "d" and makes room for the two waiting bytes, hence "def" in the next callback.
    bufrdConsume(&r, 3);
    passes(3);
    EXPECT_EQ(log.Seen, (std::vector<std::string>{"abcd", "def"}));
    bufrdConsume(&r, 100); // more than held drops everything
    EXPECT_EQ(r.NBytes, 0);

    // End of file sets the error flag once and reading stops.
    close(p[1]);
    passes(3);
    EXPECT_EQ(log.Seen.back(), "!");
    // Three passes after the close add just one entry to the two before.
    EXPECT_EQ(log.Seen.size(), 3u);
    bufrdDestroy(&r);
    EXPECT_EQ(r.Buf, nullptr);
    close(p[0]);
}

TEST(BufferedReader, CallbackMayDestroyAndRecreateItsReader)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    static bufrd r;
    // Consumes nothing and destroys the reader from inside its own callback once the error flag is
    // set.
    ReaderLog log{&r, {}, 0, true};
    bufrdCreate(&r, "rd", p[0], 64, readerCallback, &log);
    close(p[1]);
    passes(2);
    // A single entry after two passes: the destroyed reader was not called again.
    ASSERT_EQ(log.Seen, (std::vector<std::string>{"!"}));
    int q[2];
    ASSERT_EQ(pipe2(q, O_NONBLOCK), 0);
    log.DestroyOnError = false;
    log.ConsumeEach = 64;
    // Reuses the same record, now on another pipe.
    bufrdCreate(&r, "rd", q[0], 64, readerCallback, &log);
    writeStr(q[1], "next");
    passes(2);
    EXPECT_EQ(log.Seen.back(), "next");
    bufrdDestroy(&r);
    close(p[0]);
    close(q[0]);
    close(q[1]);
}

// ---------------------------------------------------------------- shell ---

void echoWords(cmdContext *Ctx, const char *Words)
{
    std::string out;
    for (const char *w = cmdWordFirst(Words); w; w = cmdWordNext(w)) {
        // Holds 63 characters and the terminator; the test of the longest line relies on this cut.
        char word[64];
        cmdWordCopy(word, w, sizeof word);
        out += out.empty() ? "" : "|";
        out += word;
    }
    cmdf(Ctx, "[%s]\n", out.c_str());
}

void bigOutput(cmdContext *Ctx, const char *)
{
    // With its newline each line is 1024 bytes, so the whole output is 900 * 1024 = 921600 bytes.
    std::string line(1023, 'b');
    for (int i = 0; i < 900; i++)
        cmdf(Ctx, "%s\n", line.c_str());
}

// The list ends with null. Short help is expected to show the first string only, long help all of
// them.
const char *const tmHelp[] = {"tm -- test menu", "second line of tm", nullptr};
const char *const echoHelp[] = {"echo -- print words", "usage: echo words...", nullptr};
const char *const bigHelp[] = {"big -- print a lot", nullptr};
// A row of nulls ends the table.
const cmdMenuItem tmRows[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp}, {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},           {"echo", echoWords, nullptr, echoHelp},
    {"big", bigOutput, nullptr, bigHelp},           {nullptr, nullptr, nullptr, nullptr},
};
// Makes tm a submenu: cmdMenu is the handler and tmRows the table it works on.
const cmdMenuItem tmItem = {"tm", cmdMenu, tmRows, tmHelp};

class Shell : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since the port and the main menu are shared by
    // the whole process.
    static void SetUpTestSuite()
    {
        cmdMainMenuAdd(&tmItem);
        cmdMainMenuAdd(&tmItem); // a second add of the same record is ignored
        // shellPort gives -1 when none of its attempts could open the shell.
        ASSERT_GT(shelltest::shellPort(), 0);
        evloopRunPrepare();
    }
    int port() { return shelltest::shellPort(); }
};

TEST_F(Shell, DispatchesMenusRowsAndHelp)
{
    shelltest::Client c(port());
    ASSERT_GE(c.Fd, 0);
    // Built from the library's own help strings, so a change of their wording does not break the
    // test.
    const std::string top =
        std::string(cmdHelpShortHelp[0]) + "\n" + cmdHelpLongHelp[0] + "\n" + cmdQuitHelp[0] + "\n";
    struct Case {
        const char *Line;
        std::string Want;
    };
    const Case cases[] = {
        {"tm echo a  b\tc", "[a|b|c]\n"},
        {"   tm   echo   x   ", "[x]\n"},
        {"tm echo", "[]\n"},
        {"tm echo crlf\r", "[crlf]\n"},
        {"", ""},
        {"h", top + "tm -- test menu\n"},
        {"help", top + "tm -- test menu\nsecond line of tm\n"},
        {"tm", top + "echo -- print words\nbig -- print a lot\n"},
        {"tm h", top + "echo -- print words\nbig -- print a lot\n"},
        {"tm help", top + "echo -- print words\nusage: echo words...\nbig -- print a lot\n"},
        {"nope x", "Unknown command: nope\n"},
        {"tm nope", "Unknown command: nope\n"},
        {"TM echo", "Unknown command: TM\n"},
    };
    // The lines share one connection, so each case also shows that the session survived the one
    // before.
    for (const Case &k : cases)
        EXPECT_EQ(c.command(k.Line), k.Want) << "line \"" << k.Line << "\"";
}

TEST_F(Shell, QuitEndsOnlyThatSession)
{
    // Three sessions: a quits from the main menu, m through the submenu, and b must still answer
    // after both have gone.
    shelltest::Client a(port()), b(port()), m(port());
    EXPECT_EQ(a.command("q"), "");
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_EQ(m.command("tm q"), "");
    EXPECT_TRUE(m.closedByPeer());
    EXPECT_EQ(b.command("tm echo still"), "[still]\n");
}

TEST_F(Shell, OutputOwedIsDeliveredBeforeAHalfClosedClientIsDropped)
{
    shelltest::Client c(port());
    c.sendRaw("tm echo one\ntm echo two\n");
    // Closes only the sending direction: the shell sees end of file while the client can still
    // read the replies.
    shutdown(c.Fd, SHUT_WR);
    EXPECT_EQ(c.drain(), "[one]\n[two]\n");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Shell, RefusesOverlongAndBinaryLinesAndGoesOn)
{
    shelltest::Client c(port());
    // Together with the next call this is one line of 8000 bytes, as no newline comes before its
    // end; a single refusal is expected.
    c.sendRaw(std::string(5000, 'x'));
    c.sendRaw(std::string(3000, 'y') + "\ntm echo after\n");
    EXPECT_EQ(c.drain(), "Line too long\n[after]\n");
    // The length is given because the text contains a null byte, at which the plain constructor
    // would stop: 8 bytes of "tm echo ", then a, null, b and the newline make 12.
    c.sendRaw(std::string("tm echo a\0b\n", 12));
    c.sendRaw("\x01\x02\xff\xfe\n");
    c.sendRaw("tm echo ok\n");
    EXPECT_EQ(c.drain(), "Invalid characters in line\nInvalid characters in line\n[ok]\n");
    // The longest accepted line still works.
    std::string longest = "tm echo " + std::string(1023 - 8, 'z');
    // The line is 1023 bytes long, but echoWords copies just 63 characters of a word.
    EXPECT_EQ(c.command(longest), "[" + std::string(63, 'z') + "]\n");
}

TEST_F(Shell, SilentAndVanishingClientsDoNotDisturbOthers)
{
    shelltest::Client silent(port());
    silent.sendRaw("tm echo never finished"); // no newline, ever
    {
        // A client that asks for a lot, reads nothing and resets the connection.
        shelltest::Client gone(port());
        // A small receive buffer makes the unread output back up in the server sooner.
        int small = 4096;
        setsockopt(gone.Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        gone.sendRaw("tm big\ntm big\n");
        shelltest::pump(50);
        // Lingering with a zero timeout makes the close in the Client destructor reset the
        // connection instead of ending it in order.
        linger lg{1, 0};
        setsockopt(gone.Fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    shelltest::Client other(port());
    EXPECT_EQ(other.command("tm echo served"), "[served]\n");
    std::string big = other.command("tm big");
    EXPECT_EQ(big.size(), 900u * 1024u);
    // The unfinished line must have produced no reply, not even while the others were served.
    EXPECT_EQ(silent.drain(), "");
}

TEST_F(Shell, TooManySessionsAreTurnedAway)
{
    // Held by pointer because Client can be neither copied nor moved.
    std::vector<std::unique_ptr<shelltest::Client>> clients;
    for (int i = 0; i < 16; i++) {
        clients.push_back(std::make_unique<shelltest::Client>(port()));
        // Lets the loop accept this client before the next one connects, so the extra one is
        // surely the seventeenth.
        shelltest::pump(5);
    }
    shelltest::Client extra(port());
    EXPECT_EQ(extra.drain(), "Too many sessions\n");
    EXPECT_TRUE(extra.closedByPeer());
    // Destroys the last client and so closes its connection; the pump after it lets the shell
    // notice and free the place.
    clients.pop_back();
    shelltest::pump(20);
    shelltest::Client late(port());
    EXPECT_EQ(late.command("tm echo room"), "[room]\n");
}

TEST_F(Shell, ListensOnLoopbackOnly)
{
    EXPECT_EQ(cshInit(port()), 0) << "a second open keeps the first";
    FILE *f = fopen("/proc/self/net/tcp", "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port());
    int listeners = 0;
    bool otherAddress = false;
    while (fgets(line, sizeof line, f)) {
        char local[64] = "", state[8] = "";
        // Takes the local address and the state and skips the remote address between them; state
        // 0A is a listening socket.
        if (sscanf(line, "%*d: %63s %*s %7s", local, state) != 2 || strcmp(state, "0A") != 0)
            continue;
        std::string l(local);
        // Skips the 8 address digits and the colon to compare the port alone, so a listener on
        // another address is found as well: 00000000 with the same port would be counted and set
        // otherAddress.
        if (l.size() > 5 && l.substr(l.size() - 4) == std::string(want + 9)) {
            listeners++;
            otherAddress |= l != want;
        }
    }
    fclose(f);
    EXPECT_EQ(listeners, 1);
    EXPECT_FALSE(otherAddress);
}

} // namespace

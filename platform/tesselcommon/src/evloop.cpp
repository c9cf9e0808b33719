// Single-threaded event loop over caller-owned timers and ready records.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "tesselcommon.h"

namespace {

// Both lists run through the Prev and Next fields of the callers' own records, so linking
// allocates no node and a record must stay at its address while linked. ArmSeq numbers the
// armings, which lets a pass tell timers armed before it began from those armed by its own
// handlers.
struct LoopState {
    evloopTimeout *TimerHead;
    evloopTimeout *TimerTail;
    evloopReady *ReadyHead;
    evloopReady *ReadyTail;
    uint64_t ArmSeq;
    int WakeFd[2];     // self-pipe written by evloopAbort, so a stop never waits in poll
    size_t ReadyCount; // registered records
    // Poll set kept between passes so a pass allocates nothing: slot i of Owners
    // is the record whose descriptor is Fds[i] (null for the wake pipe). Only
    // ever grows, and only outside a pass, so a handler never sees it move.
    pollfd *Fds;
    evloopReady **Owners;
    size_t Slots;
    bool InPass;
};

LoopState loopS = {nullptr, nullptr, nullptr, nullptr, 0, {-1, -1}, 0, nullptr, nullptr, 0, false};
// Set by evloopAbort, which may run inside a signal handler, hence the type.
volatile sig_atomic_t loopAbort;

uint64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds: 2 s and 5000 ns give 2000005. The monotonic clock keeps due times
    // unaffected when the wall clock is set.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The timer must be linked, so callers test Armed or take it from the list. With an unlinked one
// both null links would reset head and tail and lose the whole list.
void timerUnlink(evloopTimeout *t)
{
    if (t->Prev)
        t->Prev->Next = t->Next;
    else
        loopS.TimerHead = t->Next;
    if (t->Next)
        t->Next->Prev = t->Prev;
    else
        loopS.TimerTail = t->Prev;
    t->Next = t->Prev = nullptr;
    t->Armed = 0;
}

void readyUnlink(evloopReady *r)
{
    if (r->Prev)
        r->Prev->Next = r->Next;
    else
        loopS.ReadyHead = r->Next;
    if (r->Next)
        r->Next->Prev = r->Prev;
    else
        loopS.ReadyTail = r->Prev;
    r->Next = r->Prev = nullptr;
    r->Registered = 0;
    loopS.ReadyCount--;
}

// Makes room for the wake pipe and every registered record. On failure the old
// set stays; records that do not fit wait until room can be made.
void pollReserve()
{
    size_t need = loopS.ReadyCount + 1;
    // evloopOnce holds pointers into both arrays during a pass, so growth waits for the call at
    // the start of the next one.
    if (need <= loopS.Slots || loopS.InPass)
        return;
    // Doubles from 8: 12 records need 13 slots, so 8 becomes 16.
    size_t slots = loopS.Slots ? loopS.Slots : 8;
    while (slots < need)
        slots *= 2;
    auto *fds = new (std::nothrow) pollfd[slots];
    auto *owners = new (std::nothrow) evloopReady *[slots];
    if (!fds || !owners) {
        delete[] fds;
        delete[] owners;
        return;
    }
    // The old arrays go only once both new ones exist. Nothing is copied, since evloopOnce fills
    // the slots afresh in each pass.
    delete[] loopS.Fds;
    delete[] loopS.Owners;
    loopS.Fds = fds;
    loopS.Owners = owners;
    loopS.Slots = slots;
}

// Compares addresses without reading r, because a handler may have unregistered and freed that
// record.
bool readyListed(const evloopReady *r)
{
    for (evloopReady *p = loopS.ReadyHead; p; p = p->Next)
        if (p == r)
            return true;
    return false;
}

void wakeOpen()
{
    if (loopS.WakeFd[0] >= 0)
        return;
    // Non-blocking ends let wakeDrain stop at an empty pipe and keep evloopAbort from blocking on
    // a full one.
    if (pipe2(loopS.WakeFd, O_NONBLOCK | O_CLOEXEC) != 0)
        loopS.WakeFd[0] = loopS.WakeFd[1] = -1;
}

void wakeDrain()
{
    char buf[64];
    while (read(loopS.WakeFd[0], buf, sizeof buf) > 0) {}
}

// Runs every timer that is due and was armed before this pass began.
void runTimers(uint64_t passSeq)
{
    // Searches again from the head after each handler, which may have unlinked or freed the
    // neighbours. It ends because a timer that ran is unlinked and a re-armed one gets a number of
    // at least passSeq: with passSeq 7 it gets 7 or more and is skipped. Due timers run in arming
    // order, not by due time.
    for (;;) {
        uint64_t now = nowUs();
        evloopTimeout *due = nullptr;
        for (evloopTimeout *t = loopS.TimerHead; t; t = t->Next)
            if (t->ArmSeq < passSeq && t->DueUs <= now) {
                due = t;
                break;
            }
        if (!due)
            return;
        // Unlinked before the call, so the handler may re-arm or free its own timer; due is not
        // read afterwards.
        timerUnlink(due);
        if (due->Handler)
            due->Handler(due->Cookie);
        if (loopAbort)
            return;
    }
}

} // namespace

extern "C" void evloopTimeoutCreate(struct evloopTimeout *Timer, const char *Name, evloopHandler Handler,
                                    void *Cookie)
{
    if (!Timer)
        return;
    // Wiping a linked record would cut the list at this point. Armed is read before the reset, so
    // a new record must start zeroed.
    if (Timer->Armed)
        timerUnlink(Timer);
    *Timer = evloopTimeout{};
    Timer->Name = Name;
    Timer->Handler = Handler;
    Timer->Cookie = Cookie;
}

extern "C" void evloopTimeoutRegister(struct evloopTimeout *Timer, unsigned Seconds, unsigned Microseconds)
{
    if (!Timer)
        return;
    if (Timer->Armed)
        timerUnlink(Timer);
    // The cast widens before multiplying: 5000 s is 5000000000 us, too much for 32 bits.
    Timer->DueUs = nowUs() + static_cast<uint64_t>(Seconds) * 1000000u + Microseconds;
    Timer->ArmSeq = loopS.ArmSeq++;
    Timer->Armed = 1;
    Timer->Prev = loopS.TimerTail;
    Timer->Next = nullptr;
    if (loopS.TimerTail)
        loopS.TimerTail->Next = Timer;
    else
        loopS.TimerHead = Timer;
    loopS.TimerTail = Timer;
}

extern "C" void evloopTimeoutUnregister(struct evloopTimeout *Timer)
{
    if (Timer && Timer->Armed)
        timerUnlink(Timer);
}

extern "C" void evloopReadReadyCreate(struct evloopReady *Ready, const char *Name, int Fd,
                                      evloopHandler Handler, void *Cookie)
{
    if (!Ready)
        return;
    if (Ready->Registered)
        readyUnlink(Ready);
    *Ready = evloopReady{};
    Ready->Name = Name;
    Ready->Fd = Fd;
    Ready->Handler = Handler;
    Ready->Cookie = Cookie;
}

extern "C" void evloopReadyRegister(struct evloopReady *Ready)
{
    if (!Ready || Ready->Registered)
        return;
    Ready->Registered = 1;
    Ready->Prev = loopS.ReadyTail;
    Ready->Next = nullptr;
    if (loopS.ReadyTail)
        loopS.ReadyTail->Next = Ready;
    else
        loopS.ReadyHead = Ready;
    loopS.ReadyTail = Ready;
    loopS.ReadyCount++;
    // Outside a pass the room is made here, so the pass itself need not allocate.
    pollReserve();
}

extern "C" void evloopReadyUnregister(struct evloopReady *Ready)
{
    if (Ready && Ready->Registered)
        readyUnlink(Ready);
}

extern "C" void evloopRunPrepare(void)
{
    wakeOpen();
    // A byte left from an earlier stop would end the next poll early.
    if (loopS.WakeFd[0] >= 0)
        wakeDrain();
    loopAbort = 0;
}

extern "C" void evloopOnce(void)
{
    if (loopAbort)
        return;
    wakeOpen();
    // Taken before the handlers run, so a timer they arm waits for the next pass.
    uint64_t passSeq = loopS.ArmSeq;

    // Without an armed timer poll waits with no time limit.
    int timeoutMs = -1;
    uint64_t now = nowUs();
    for (evloopTimeout *t = loopS.TimerHead; t; t = t->Next) {
        uint64_t waitUs = t->DueUs > now ? t->DueUs - now : 0;
        // Rounded up: 1500 us waits 2 ms. Rounding down would turn the last 999 us into repeated
        // zero waits. The one-hour cap keeps the value within int; a longer timer simply takes
        // several passes.
        int ms = static_cast<int>(waitUs > 3600000000u ? 3600000 : (waitUs + 999) / 1000);
        if (timeoutMs < 0 || ms < timeoutMs)
            timeoutMs = ms;
    }

    pollReserve(); // only records registered by a handler during a pass are still owed room
    pollfd *fds = loopS.Fds;
    evloopReady **owners = loopS.Owners;
    size_t nfds = 0;
    if (loopS.WakeFd[0] >= 0 && nfds < loopS.Slots) {
        fds[nfds] = {loopS.WakeFd[0], POLLIN, 0};
        owners[nfds++] = nullptr;
    }
    for (evloopReady *r = loopS.ReadyHead; r && nfds < loopS.Slots; r = r->Next) {
        fds[nfds] = {r->Fd, static_cast<short>(r->Write ? POLLOUT : POLLIN), 0};
        owners[nfds++] = r;
    }

    int n = poll(fds, nfds, timeoutMs);
    // A failed poll counts as a pass without ready descriptors; due timers still run.
    if (n < 0 && errno != EINTR)
        n = 0;
    if (loopAbort)
        return;
    if (n > 0) {
        loopS.InPass = true;
        for (size_t i = 0; i < nfds; i++) {
            // Tests for any event, as poll also reports hang-up and error unasked and the handler
            // has to learn of them.
            if (!fds[i].revents)
                continue;
            evloopReady *r = owners[i];
            if (!r) {
                wakeDrain();
                continue;
            }
            // An earlier handler of this pass may have unregistered the record.
            if (!readyListed(r) || r->Fd != fds[i].fd)
                continue;
            if (r->Handler)
                r->Handler(r->Cookie);
            if (loopAbort)
                break;
        }
        // Cleared before the abort return, since pollReserve refuses to grow while it is set.
        loopS.InPass = false;
        if (loopAbort)
            return;
    }
    runTimers(passSeq);
}

extern "C" int evloopIsAbort(void)
{
    return loopAbort != 0;
}

extern "C" void evloopAbort(void)
{
    // The interrupted code may be about to read errno, as evloopOnce does after poll.
    int saved = errno;
    // Set before the byte is written, so the pass woken by it sees the stop.
    loopAbort = 1;
    if (loopS.WakeFd[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(loopS.WakeFd[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

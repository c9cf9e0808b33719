// Command shell: line-oriented sessions on a loopback TCP port, dispatched
// through the caller's static menu tables. The shell has no login, so it is
// bound to 127.0.0.1 only and never reachable from another host.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tesselcommon.h"

extern "C" {
const char *const cmdHelpShortHelp[] = {"h -- list the commands", nullptr};
const char *const cmdHelpLongHelp[] = {"help -- list the commands with all their help lines", nullptr};
const char *const cmdQuitHelp[] = {"q -- end this session", nullptr};
}

namespace {

constexpr size_t kMenusMax = 32;
constexpr size_t kClientsMax = 16;
constexpr size_t kLineMax = 1023;           // longest accepted command line
constexpr size_t kPendingMax = 1024 * 1024; // output held for a client that does not read
constexpr int kListenBacklog = 8;
// A session that sends nothing for this long is dropped, so that forgotten or
// hostile connections cannot hold every slot for ever.
constexpr uint64_t kSessionIdleMaxUs = 10ull * 60 * 1000000;

constexpr char kMsgUnknown[] = "Unknown command: %s\n";
constexpr char kMsgTooLong[] = "Line too long\n";
constexpr char kMsgBinary[] = "Invalid characters in line\n";
constexpr char kMsgBusy[] = "Too many sessions\n";
constexpr char kMsgIdle[] = "Session idle for too long, closed\n";
constexpr char kMsgListenFailed[] = "%s: cannot listen on 127.0.0.1:%d: %s";

} // namespace

// One session, allocated by shellAccept and freed by clientFree. Command handlers and cmdf merely
// set Closing or Dead; clientSettle acts on the flags once the handler has returned, so the
// context stays valid while a command runs.
struct cmdContext {
    evloopReady Read;
    evloopReady Write;
    int Fd;
    char In[kLineMax + 1]; // the longest line and its newline
    size_t InLen;
    bool Discarding;      // rest of an over-long line is being dropped
    bool Closing;         // close once the pending output is out
    bool Dead;            // peer gone: drop everything
    uint64_t LastInputUs; // monotonic time of the last bytes received
    std::string Out;
    const cmdMenuItem *Rows; // menu being served, null at the top level
    const cmdMenuItem *Item; // item whose handler runs
    cmdContext *NextClient;
};

namespace {

// The event loop is single-threaded, so this state needs no lock.
struct ShellState {
    const cmdMenuItem *Menus[kMenusMax];
    size_t MenuCount;
    int ListenFd;
    evloopReady Accept;
    evloopTimeout IdleTimer; // armed while sessions exist, for the first to go idle
    cmdContext *Clients;
    size_t ClientCount;
    dbgModule *DbgModule;
};

// ListenFd -1 means not listening yet. Menus can be added before cshInit, since the table needs no
// other setup.
ShellState shellS = {{}, 0, -1, {}, {}, nullptr, 0, nullptr};

uint64_t monotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The loop holds pointers to both records inside c, so they are unregistered before the delete.
void clientFree(cmdContext *c)
{
    evloopReadyUnregister(&c->Read);
    evloopReadyUnregister(&c->Write);
    close(c->Fd);
    // Walking the links themselves lets the head of the list be removed like any other entry.
    for (cmdContext **p = &shellS.Clients; *p; p = &(*p)->NextClient)
        if (*p == c) {
            *p = c->NextClient;
            break;
        }
    shellS.ClientCount--;
    delete c;
}

// Sends what the socket takes now; the rest waits for writability.
void clientFlush(cmdContext *c)
{
    while (!c->Dead && !c->Out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE
        // would end the daemon.
        ssize_t n = send(c->Fd, c->Out.data(), c->Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->Out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        c->Dead = true;
    }
    if (c->Dead)
        c->Out.clear();
    // The write record stays registered only while output is left. An idle socket is nearly always
    // writable and would keep waking the loop. If 10000 bytes are pending and the socket takes
    // 6000, the other 4000 wait for clientWrite.
    if (!c->Out.empty())
        evloopReadyRegister(&c->Write);
    else
        evloopReadyUnregister(&c->Write);
}

// Ends the session when it is finished; true when c was freed.
bool clientSettle(cmdContext *c)
{
    // After a true result the caller must not touch c again.
    if (c->Dead || (c->Closing && c->Out.empty())) {
        clientFree(c);
        return true;
    }
    // A closed peer keeps the socket readable, so reading stops while the last output drains;
    // otherwise the loop would spin.
    if (c->Closing)
        evloopReadyUnregister(&c->Read);
    return false;
}

// Drops every session idle for kSessionIdleMaxUs or more, then arms the timer
// for the next one to reach that age.
void reapIdle()
{
    uint64_t now = monotonicUs();
    uint64_t firstDueUs = 0;
    for (cmdContext *c = shellS.Clients, *next; c; c = next) {
        // Taken before clientFree can delete c.
        next = c->NextClient;
        uint64_t dueUs = c->LastInputUs + kSessionIdleMaxUs;
        if (now >= dueUs) {
            // A parting word if the socket takes it; nothing more is waited for.
            ssize_t ignored = send(c->Fd, kMsgIdle, sizeof kMsgIdle - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            clientFree(c);
            continue;
        }
        // 0 stands for no session found; a real due time is at least the ten-minute limit.
        if (!firstDueUs || dueUs < firstDueUs)
            firstDueUs = dueUs;
    }
    if (!firstDueUs) {
        evloopTimeoutUnregister(&shellS.IdleTimer);
        return;
    }
    // Cannot go below zero, because sessions with now >= dueUs were dropped above. Last input at
    // 100 s and now at 400 s gives a due time of 700 s and a wait of 300 s.
    uint64_t waitUs = firstDueUs - now;
    evloopTimeoutRegister(&shellS.IdleTimer, static_cast<unsigned>(waitUs / 1000000u),
                          static_cast<unsigned>(waitUs % 1000000u));
}

// Input does not move the timer. It may fire when nobody is due, and reapIdle then works out the
// next wait from the current input times.
void idleTimerFired(void *)
{
    reapIdle();
}

// Stops at the row without a name; null rows list nothing. A row without help shows its bare name,
// and all = false prints just the first help line.
void listRows(cmdContext *ctx, const cmdMenuItem *rows, bool all)
{
    for (const cmdMenuItem *r = rows; r && r->Name; r++) {
        if (!r->Help || !r->Help[0]) {
            cmdf(ctx, "%s\n", r->Name);
            continue;
        }
        for (const char *const *line = r->Help; *line; line++) {
            cmdf(ctx, "%s\n", *line);
            if (!all)
                break;
        }
    }
}

void listTop(cmdContext *ctx, bool all)
{
    // Used for listing only; runLine matches these three words itself, before the added menus, so
    // a menu with one of these names cannot be reached.
    static const cmdMenuItem topRows[] = {
        {"h", cmdHelpShort, nullptr, cmdHelpShortHelp},
        {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
        {"q", cmdQuit, nullptr, cmdQuitHelp},
        {nullptr, nullptr, nullptr, nullptr},
    };
    listRows(ctx, topRows, all);
    for (size_t i = 0; i < shellS.MenuCount; i++) {
        const cmdMenuItem *m = shellS.Menus[i];
        if (!m->Help || !m->Help[0]) {
            cmdf(ctx, "%s\n", m->Name);
            continue;
        }
        for (const char *const *line = m->Help; *line; line++) {
            cmdf(ctx, "%s\n", *line);
            if (!all)
                break;
        }
    }
}

void unknown(cmdContext *ctx, const char *word)
{
    // Long words are cut to 63 characters in the reply.
    char name[64];
    cmdWordCopy(name, word, sizeof name);
    cmdf(ctx, kMsgUnknown, name);
}

void runLine(cmdContext *ctx, const char *line)
{
    const char *word = cmdWordFirst(line);
    if (!word)
        return;
    // Clears what the previous command left, so that the help handlers and cmdArg do not see an
    // old menu.
    ctx->Rows = nullptr;
    ctx->Item = nullptr;
    // Points just behind the word, usually at a blank, which cmdWordFirst skips later.
    const char *rest = word + cmdWordLen(word);
    if (cmdWordEq(word, "h")) {
        listTop(ctx, false);
    } else if (cmdWordEq(word, "help")) {
        listTop(ctx, true);
    } else if (cmdWordEq(word, "q")) {
        cmdQuit(ctx, rest);
    } else {
        for (size_t i = 0; i < shellS.MenuCount; i++) {
            const cmdMenuItem *m = shellS.Menus[i];
            if (cmdWordEq(word, m->Name)) {
                ctx->Item = m;
                if (m->Handler)
                    m->Handler(ctx, rest);
                // Item pointed at the menu only while its handler ran.
                ctx->Item = nullptr;
                ctx->Rows = nullptr;
                return;
            }
        }
        unknown(ctx, word);
    }
}

// A command line is printable text; anything else is refused whole.
bool lineIsText(const char *line, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        // Through a signed char, bytes from 0x80 up would be negative and fail the test below;
        // unsigned, they pass, so UTF-8 text is accepted. A NUL is refused, as it would end the
        // line early.
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

// Runs each complete line in the buffer and keeps an unfinished one for the next read. With
// "h\nhe" held, "h" runs, start becomes 2, and "he" moves to the front with InLen 2.
void takeLines(cmdContext *c)
{
    size_t start = 0;
    // Once a command sets Closing or Dead, later lines in the buffer are not run.
    for (size_t i = 0; i < c->InLen && !c->Closing && !c->Dead; i++) {
        if (c->In[i] != '\n')
            continue;
        size_t len = i - start;
        char *line = c->In + start;
        start = i + 1;
        if (c->Discarding) {
            c->Discarding = false; // the tail of a refused line
            continue;
        }
        // Accepts clients that end lines with CR LF: "q\r" has length 2 and becomes "q" with
        // length 1.
        if (len && line[len - 1] == '\r')
            len--;
        // Overwrites the newline or the CR, so it stays inside the buffer.
        line[len] = '\0';
        if (!lineIsText(line, len))
            cmdf(c, kMsgBinary);
        else
            runLine(c, line);
    }
    memmove(c->In, c->In + start, c->InLen - start);
    c->InLen -= start;
    // In holds 1024 bytes, so 1023 characters and a newline still fit. A full buffer here means
    // 1024 bytes without a newline.
    if (c->InLen == sizeof c->In) {
        // No newline within the longest line: refuse it and drop up to the next newline.
        if (!c->Discarding)
            cmdf(c, kMsgTooLong);
        c->Discarding = true;
        // Emptying the buffer also keeps room for the next recv; a zero-length recv would return 0
        // and look like a closed peer.
        c->InLen = 0;
    }
}

void clientRead(void *cookie)
{
    auto *c = static_cast<cmdContext *>(cookie);
    ssize_t n = recv(c->Fd, c->In + c->InLen, sizeof c->In - c->InLen, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        // Peer closed its side (or failed): finish the output already owed, then close.
        if (n < 0)
            c->Dead = true;
        // With output pending, the write record is already registered from an earlier flush and
        // clientWrite ends the session later. Without any, clientSettle frees it now.
        c->Closing = true;
        clientSettle(c);
        return;
    }
    c->InLen += static_cast<size_t>(n);
    // Any received byte counts as activity, even part of a line.
    c->LastInputUs = monotonicUs();
    // The order matters: commands fill Out, the flush sends it, and only then may the session be
    // freed.
    takeLines(c);
    clientFlush(c);
    clientSettle(c);
}

void clientWrite(void *cookie)
{
    auto *c = static_cast<cmdContext *>(cookie);
    clientFlush(c);
    clientSettle(c);
}

void shellAccept(void *)
{
    // Takes every waiting connection in one go; the listening socket is non-blocking, so accept4
    // fails once none is left.
    for (;;) {
        int fd = accept4(shellS.ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Sessions past the idle limit may still hold slots if their timer has not run yet, so
        // they are cleared before a newcomer is turned away.
        if (shellS.ClientCount >= kClientsMax)
            reapIdle();
        if (shellS.ClientCount >= kClientsMax) {
            ssize_t ignored = send(fd, kMsgBusy, sizeof kMsgBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            close(fd);
            continue;
        }
        // The parentheses zero the plain members, so the flags, InLen and menu pointers start
        // cleared.
        auto *c = new (std::nothrow) cmdContext();
        if (!c) {
            close(fd);
            continue;
        }
        c->Fd = fd;
        c->LastInputUs = monotonicUs();
        evloopReadReadyCreate(&c->Read, "csh-client", fd, clientRead, c);
        evloopReadReadyCreate(&c->Write, "csh-client-out", fd, clientWrite, c);
        // Must be set before clientFlush first registers the record, which otherwise would wait
        // for input.
        c->Write.Write = 1;
        c->NextClient = shellS.Clients;
        shellS.Clients = c;
        shellS.ClientCount++;
        evloopReadyRegister(&c->Read);
        // A timer already armed is due no later than this new session could go idle, so it is left
        // alone.
        if (!shellS.IdleTimer.Armed)
            evloopTimeoutRegister(&shellS.IdleTimer, static_cast<unsigned>(kSessionIdleMaxUs / 1000000u), 0);
    }
}

} // namespace

// Keeps the pointer, so the item must outlive the shell. Adding the same item again succeeds
// without a second entry; a 33rd item gives -1. Of two items with the same name, the first one
// added gets the command.
extern "C" int cmdMainMenuAdd(const struct cmdMenuItem *Item)
{
    if (!Item || !Item->Name)
        return -1;
    for (size_t i = 0; i < shellS.MenuCount; i++)
        if (shellS.Menus[i] == Item)
            return 0;
    if (shellS.MenuCount == kMenusMax)
        return -1;
    shellS.Menus[shellS.MenuCount++] = Item;
    return 0;
}

extern "C" int cshInit(int Port)
{
    if (!shellS.DbgModule)
        shellS.DbgModule = dbgModuleFind("csh");
    // A second call succeeds without opening anything, even if it names a different port.
    if (shellS.ListenFd >= 0)
        return 0;
    // Port 0 would let the system pick a port, and 65536 would wrap to 0 in the 16-bit cast below.
    if (Port <= 0 || Port > 65535) {
        Dbgf(shellS.DbgModule, DBG_LVL_ERR, kMsgListenFailed, __func__, Port, strerror(EINVAL));
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Dbgf(shellS.DbgModule, DBG_LVL_ERR, kMsgListenFailed, __func__, Port, strerror(errno));
        return -1;
    }
    int one = 1;
    // Lets a restarted daemon bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, kListenBacklog) != 0) {
        // Logged before close, which could change errno.
        Dbgf(shellS.DbgModule, DBG_LVL_ERR, kMsgListenFailed, __func__, Port, strerror(errno));
        close(fd);
        return -1;
    }
    // Stored only after success, so a failed call can be repeated.
    shellS.ListenFd = fd;
    evloopReadReadyCreate(&shellS.Accept, "csh-listen", fd, shellAccept, nullptr);
    evloopTimeoutCreate(&shellS.IdleTimer, "csh-idle", idleTimerFired, nullptr);
    evloopReadyRegister(&shellS.Accept);
    return 0;
}

extern "C" void cmdf(struct cmdContext *Context, const char *Format, ...)
{
    if (!Context || !Format || Context->Dead)
        return;
    va_list ap;
    va_start(ap, Format);
    // The measuring pass uses up its argument list, so it works on a copy and the real pass uses
    // ap.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, Format, copy);
    va_end(copy);
    if (n > 0) {
        size_t at = Context->Out.size();
        // vsnprintf also writes a NUL, so one extra byte is made and cut off afterwards: "abc\n"
        // grows Out by 5, then leaves 4.
        Context->Out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(Context->Out.data() + at, static_cast<size_t>(n) + 1, Format, ap);
        Context->Out.resize(at + static_cast<size_t>(n));
    }
    va_end(ap);
    // The session is not freed here, because the running handler still uses the context. From 4096
    // bytes on, output is sent while the handler is still working, so a long listing need not pile
    // up.
    if (Context->Out.size() > kPendingMax)
        Context->Dead = true; // a client that reads nothing is not kept at our expense
    else if (Context->Out.size() >= 4096)
        clientFlush(Context);
}

extern "C" const void *cmdArg(struct cmdContext *Context)
{
    return Context && Context->Item ? Context->Item->Arg : nullptr;
}

extern "C" void cmdMenu(struct cmdContext *Context, const char *Words)
{
    if (!Context)
        return;
    // Read while Item is still the menu, because cmdArg returns the Arg of whichever item is
    // current.
    const auto *rows = static_cast<const cmdMenuItem *>(cmdArg(Context));
    const cmdMenuItem *menu = Context->Item;
    const char *word = cmdWordFirst(Words);
    // Set before dispatch, so that h and help in this menu list its rows instead of the top level.
    Context->Rows = rows;
    if (!word) {
        listRows(Context, rows, false);
        return;
    }
    for (const cmdMenuItem *r = rows; r && r->Name; r++) {
        if (cmdWordEq(word, r->Name)) {
            // Makes cmdArg return the row's own Arg inside its handler; the menu is put back
            // afterwards.
            Context->Item = r;
            if (r->Handler)
                r->Handler(Context, word + cmdWordLen(word));
            Context->Item = menu;
            return;
        }
    }
    unknown(Context, word);
}

extern "C" void cmdHelpShort(struct cmdContext *Context, const char *)
{
    if (!Context)
        return;
    // Rows is set by cmdMenu, so the same handler serves every menu that has this row.
    if (Context->Rows)
        listRows(Context, Context->Rows, false);
    else
        listTop(Context, false);
}

extern "C" void cmdHelpLong(struct cmdContext *Context, const char *)
{
    if (!Context)
        return;
    if (Context->Rows)
        listRows(Context, Context->Rows, true);
    else
        listTop(Context, true);
}

extern "C" void cmdQuit(struct cmdContext *Context, const char *)
{
    // takeLines then stops reading commands, and clientSettle closes once pending output has gone
    // out.
    if (Context)
        Context->Closing = true;
}

extern "C" const char *cmdWordFirst(const char *Text)
{
    if (!Text)
        return nullptr;
    while (isBlank(*Text))
        Text++;
    // A text of blanks alone has no word and gives null, like an empty one.
    return *Text ? Text : nullptr;
}

extern "C" const char *cmdWordNext(const char *Word)
{
    if (!Word)
        return nullptr;
    // Skips the rest of the current word first, so Word should point at a word and not at the
    // blanks before it.
    while (*Word && !isBlank(*Word))
        Word++;
    return cmdWordFirst(Word);
}

// Words are not NUL-terminated in place, so a word's end is the next blank or the end of the text.
// Null gives 0.
extern "C" int cmdWordLen(const char *Word)
{
    int n = 0;
    if (Word)
        while (Word[n] && !isBlank(Word[n]))
            n++;
    return n;
}

extern "C" int cmdWordEq(const char *Word, const char *Text)
{
    if (!Word || !Text)
        return 0;
    size_t n = static_cast<size_t>(cmdWordLen(Word));
    // The lengths must match first, so "he" does not pass for "help" and memcmp stays inside both
    // strings.
    return strlen(Text) == n && memcmp(Word, Text, n) == 0;
}

extern "C" void cmdWordCopy(char *Dst, const char *Word, int Size)
{
    if (!Dst || Size <= 0)
        return;
    size_t n = static_cast<size_t>(cmdWordLen(Word));
    // Size is at least 1 here, so the subtraction cannot wrap; one byte is kept for the NUL.
    if (n > static_cast<size_t>(Size) - 1)
        n = static_cast<size_t>(Size) - 1;
    // Also keeps a null Word, whose length is 0, away from memcpy.
    if (n)
        memcpy(Dst, Word, n);
    Dst[n] = '\0';
}

// Status socket: serves the daemon's JSON status to root over a Unix stream
// socket without ever waiting for a client, and the "vorlind -s" client.
#include "statusSock.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "vorlind.h"

namespace {

constexpr char kRequestStatus[] = "status";
constexpr char kErrDenied[] = "{\"error\":\"permission denied\"}\n";
constexpr char kErrUnknown[] = "{\"error\":\"unknown request\"}\n";
constexpr char kErrTooLong[] = "{\"error\":\"request too long\"}\n";
constexpr char kErrTooLarge[] = "{\"error\":\"status too large\"}\n";
constexpr char kReadyName[] = "vorlind-status";
constexpr int kListenBacklog = 8;
// The client waits a little longer than the daemon keeps a connection.
constexpr unsigned kQueryTimeoutS = 5;

struct StatusClient {
    int Fd;              // -1 while the slot is free
    evloopReady Ready;   // reads the request line
    evloopTimeout Timer; // next write try, or the deadline
    uint64_t DeadlineMs; // monotonic time the client is dropped at
    char Request[STATUS_REQUEST_MAX];
    size_t RequestLen;
    statusText Out; // the answer; Sent bytes of it are gone
    size_t Sent;
    int Answering; // the request is in, Out is being written
    int Denied;    // not root: the request gets the refusal
};

struct StatusSockState {
    int Fd; // listening socket, -1 when closed
    evloopReady Ready;
    evloopTimeout Resume; // listens again after accept ran out of descriptors
    statusBuildFn Build;
    char Path[sizeof(sockaddr_un::sun_path)];
    StatusClient Clients[STATUS_CLIENTS_MAX];
    dbgModule *DbgModule; // "status"
};

StatusSockState statusS = {-1, {}, {}, nullptr, {}, {}, nullptr};

// Pause after accept failed for want of descriptors, in seconds: the listener
// stays readable, and retrying at once would spin the loop.
constexpr unsigned kAcceptPauseS = 1;

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void armMs(evloopTimeout *timer, uint64_t ms)
{
    evloopTimeoutRegister(timer, static_cast<unsigned>(ms / 1000), static_cast<unsigned>(ms % 1000) * 1000);
}

void dropClient(StatusClient &c)
{
    if (c.Fd < 0)
        return;
    evloopReadyUnregister(&c.Ready);
    evloopTimeoutUnregister(&c.Timer);
    // What the client sent past its line is read away first: a close with
    // unread bytes resets the connection, and the client might lose the answer.
    char rest[512];
    for (int i = 0; i < 8 && recv(c.Fd, rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {}
    close(c.Fd);
    c.Fd = -1;
    statusTextFree(&c.Out);
}

// Writes what the socket takes. Returns true when the client is done with
// (all written, or the peer is gone) and has been dropped.
bool flushClient(StatusClient &c)
{
    while (c.Sent < c.Out.Len) {
        ssize_t n = send(c.Fd, c.Out.Data + c.Sent, c.Out.Len - c.Sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.Sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        break; // the peer went away: nothing more to say
    }
    dropClient(c);
    return true;
}

// Retries the write of the rest, or drops a client whose time is over.
void onClientTimer(void *cookie)
{
    StatusClient &c = *static_cast<StatusClient *>(cookie);
    uint64_t now = nowMs();
    if (now >= c.DeadlineMs) {
        Dbgf(statusS.DbgModule, DBG_LVL_INFO, "status client dropped: not served within %u ms",
             STATUS_CLIENT_DEADLINE_MS);
        dropClient(c);
        return;
    }
    if (c.Answering && flushClient(c))
        return;
    uint64_t left = c.DeadlineMs - now;
    armMs(&c.Timer, c.Answering && left > STATUS_RETRY_MS ? STATUS_RETRY_MS : left);
}

void startAnswer(StatusClient &c)
{
    evloopReadyUnregister(&c.Ready);
    c.Answering = 1;
    c.Sent = 0;
    if (flushClient(c))
        return;
    onClientTimer(&c);
}

void answerRequest(StatusClient &c, size_t len)
{
    if (c.Denied)
        statusTextAppend(&c.Out, "%s", kErrDenied);
    else
        statusSockAnswer(c.Request, len, statusS.Build, &c.Out);
    startAnswer(c);
}

void onClientReadable(void *cookie)
{
    StatusClient &c = *static_cast<StatusClient *>(cookie);
    size_t room = sizeof(c.Request) - c.RequestLen;
    ssize_t n = recv(c.Fd, c.Request + c.RequestLen, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        // Gone before a whole line: a line cut by the end is still a line.
        if (n == 0 && c.RequestLen > 0) {
            answerRequest(c, c.RequestLen);
            return;
        }
        dropClient(c);
        return;
    }
    size_t start = c.RequestLen;
    c.RequestLen += static_cast<size_t>(n);
    void *nl = memchr(c.Request + start, '\n', c.RequestLen - start);
    if (nl) {
        answerRequest(c, static_cast<size_t>(static_cast<char *>(nl) - c.Request));
        return;
    }
    if (c.RequestLen == sizeof(c.Request)) {
        statusTextAppend(&c.Out, "%s", kErrTooLong);
        startAnswer(c);
    }
}

// Root only: the folder keeps others out already; this holds even if
// someone loosened its mode.
bool peerIsRoot(int fd)
{
    ucred cred;
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == 0;
}

void onResume(void *)
{
    evloopReadyRegister(&statusS.Ready);
}

void onListenReadable(void *)
{
    for (;;) {
        int fd = accept4(statusS.Fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: accept: %s", strerror(errno));
                evloopReadyUnregister(&statusS.Ready);
                evloopTimeoutRegister(&statusS.Resume, kAcceptPauseS, 0);
            }
            return; // EAGAIN: all taken; a client gone before its accept: the next one
        }
        StatusClient *slot = nullptr;
        for (StatusClient &c : statusS.Clients)
            if (c.Fd < 0) {
                slot = &c;
                break;
            }
        if (!slot) {
            Dbgf(statusS.DbgModule, DBG_LVL_INFO, "status client refused: %d clients served already",
                 STATUS_CLIENTS_MAX);
            close(fd);
            continue;
        }
        StatusClient &c = *slot;
        // Refused only once its request is read: closing on an unread line
        // would reset the connection before the client saw why.
        c.Denied = !peerIsRoot(fd);
        if (c.Denied)
            Dbgf(statusS.DbgModule, DBG_LVL_INFO, "status client refused: not root");
        c.Fd = fd;
        c.RequestLen = 0;
        c.Sent = 0;
        c.Answering = 0;
        c.DeadlineMs = nowMs() + STATUS_CLIENT_DEADLINE_MS;
        evloopReadReadyCreate(&c.Ready, kReadyName, fd, onClientReadable, &c);
        evloopTimeoutCreate(&c.Timer, kReadyName, onClientTimer, &c);
        evloopReadyRegister(&c.Ready);
        armMs(&c.Timer, STATUS_CLIENT_DEADLINE_MS);
    }
}

// The folder must be a directory of ours that nobody else may enter.
bool makeFolder(const char *path)
{
    char dir[sizeof(statusS.Path)];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash || slash == dir)
        return true; // in the root or the working folder: nothing to make
    *slash = '\0';
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: mkdir %s: %s", dir, strerror(errno));
        return false;
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: %s is not a folder of this user", dir);
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && chmod(dir, 0700) != 0) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: chmod %s: %s", dir, strerror(errno));
        return false;
    }
    return true;
}

void putError(const char *message)
{
    fprintf(stderr, "vorlind: %s\n", message);
    statusText t = {};
    statusTextAppend(&t, "{\"error\":");
    statusTextString(&t, message);
    statusTextAppend(&t, "}\n");
    if (t.Data)
        fputs(t.Data, stdout);
    statusTextFree(&t);
}

} // namespace

extern "C" {

void statusTextAppend(statusText *Text, const char *Format, ...)
{
    if (Text->Failed)
        return;
    for (int round = 0; round < 2; ++round) {
        size_t room = Text->Cap - Text->Len;
        va_list ap;
        va_start(ap, Format);
        int n = vsnprintf(Text->Data ? Text->Data + Text->Len : nullptr, Text->Data ? room : 0, Format, ap);
        va_end(ap);
        if (n < 0) {
            Text->Failed = 1;
            return;
        }
        size_t need = static_cast<size_t>(n);
        if (Text->Data && need < room) {
            Text->Len += need;
            return;
        }
        if (round == 1 || Text->Len + need + 1 > STATUS_TEXT_MAX) {
            // The cut piece vsnprintf left behind is not part of the text.
            if (Text->Data)
                Text->Data[Text->Len] = '\0';
            Text->Failed = 1;
            return;
        }
        size_t cap = Text->Cap ? Text->Cap : 4096;
        while (cap < Text->Len + need + 1)
            cap *= 2;
        if (cap > STATUS_TEXT_MAX)
            cap = STATUS_TEXT_MAX;
        char *grown = static_cast<char *>(realloc(Text->Data, cap));
        if (!grown) {
            Text->Failed = 1;
            return;
        }
        Text->Data = grown;
        Text->Cap = cap;
    }
}

void statusTextString(statusText *Text, const char *S)
{
    statusTextAppend(Text, "\"");
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(S); *p; ++p) {
        if (*p == '"' || *p == '\\')
            statusTextAppend(Text, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f)
            statusTextAppend(Text, "\\u%04x", *p);
        else
            statusTextAppend(Text, "%c", *p);
    }
    statusTextAppend(Text, "\"");
}

void statusTextFree(statusText *Text)
{
    free(Text->Data);
    *Text = statusText{};
}

void statusSockAnswer(const char *Line, size_t Len, statusBuildFn Build, statusText *Text)
{
    statusTextFree(Text);
    if (Len > 0 && Line[Len - 1] == '\r')
        --Len;
    if (Len != sizeof kRequestStatus - 1 || memcmp(Line, kRequestStatus, Len) != 0) {
        statusTextAppend(Text, "%s", kErrUnknown);
        return;
    }
    Build(Text);
    statusTextAppend(Text, "\n");
    if (Text->Failed) {
        statusTextFree(Text);
        statusTextAppend(Text, "%s", kErrTooLarge);
    }
}

int statusSockInit(const char *Path, statusBuildFn Build)
{
    if (!statusS.DbgModule)
        statusS.DbgModule = dbgModuleFind("status");
    for (StatusClient &c : statusS.Clients)
        c.Fd = -1;
    if (strlen(Path) >= sizeof(statusS.Path)) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: path too long: %s", Path);
        return -1;
    }
    if (!makeFolder(Path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: %s", strerror(errno));
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, Path, strlen(Path) + 1);
    // A socket file left by an earlier run that ended without cleaning up
    // goes; one that a running daemon still answers on stays its own.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool taken = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (probe >= 0)
        close(probe);
    if (taken) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: %s is served by another daemon", Path);
        close(fd);
        return -1;
    }
    unlink(Path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, kListenBacklog) != 0) {
        Dbgf(statusS.DbgModule, DBG_LVL_ERR, "status socket: %s: %s", Path, strerror(errno));
        close(fd);
        return -1;
    }
    statusS.Fd = fd;
    statusS.Build = Build;
    memcpy(statusS.Path, Path, strlen(Path) + 1);
    evloopReadReadyCreate(&statusS.Ready, kReadyName, fd, onListenReadable, nullptr);
    evloopTimeoutCreate(&statusS.Resume, kReadyName, onResume, nullptr);
    evloopReadyRegister(&statusS.Ready);
    return 0;
}

void statusSockClose(void)
{
    if (statusS.Fd < 0)
        return;
    for (StatusClient &c : statusS.Clients)
        dropClient(c);
    evloopReadyUnregister(&statusS.Ready);
    evloopTimeoutUnregister(&statusS.Resume);
    close(statusS.Fd);
    statusS.Fd = -1;
    unlink(statusS.Path);
}

int statusSockQuery(const char *Path)
{
    char message[160];
    if (strlen(Path) >= sizeof(sockaddr_un::sun_path)) {
        putError("status socket path too long");
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(message, sizeof message, "socket: %s", strerror(errno));
        putError(message);
        return 1;
    }
    timeval tv = {kQueryTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, Path, strlen(Path) + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        snprintf(message, sizeof message, "no daemon answers on %s: %s", Path, strerror(errno));
        close(fd);
        putError(message);
        return 1;
    }
    static const char request[] = "status\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
        snprintf(message, sizeof message, "request to %s: %s", Path, strerror(errno));
        close(fd);
        putError(message);
        return 1;
    }
    statusText answer = {};
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(message, sizeof message, "answer from %s: %s", Path, strerror(errno));
            close(fd);
            statusTextFree(&answer);
            putError(message);
            return 1;
        }
        if (n == 0)
            break;
        statusTextAppend(&answer, "%.*s", static_cast<int>(n), buf);
    }
    close(fd);
    if (answer.Failed || answer.Len == 0) {
        statusTextFree(&answer);
        putError(answer.Failed ? "answer too large" : "the daemon closed without an answer");
        return 1;
    }
    fwrite(answer.Data, 1, answer.Len, stdout);
    // The daemon's own refusals are {"error":...} documents: pass them on, and fail.
    static const char errorStart[] = "{\"error\":";
    int rc = strncmp(answer.Data, errorStart, sizeof errorStart - 1) == 0 ? 1 : 0;
    if (rc)
        fprintf(stderr, "vorlind: the daemon refused the request\n");
    statusTextFree(&answer);
    return rc;
}

} // extern "C"

// Buffered reader: appends what a descriptor delivers to a caller-owned buffer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tesselcommon.h"

// New bytes go behind those already held. An interrupted or empty read leaves the record
// registered, so a later pass tries again.
static void bufrdReady(void *Cookie)
{
    auto *r = static_cast<bufrd *>(Cookie);
    int room = r->BufSize - r->NBytes;
    if (room <= 0 || r->Error) {
        evloopReadyUnregister(&r->Ready);
        return;
    }
    ssize_t n = read(r->Ready.Fd, r->Buf + r->NBytes, static_cast<size_t>(room));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // End of file counts as an error too, and the callback still runs so the client can see it.
    if (n <= 0) {
        r->Error = 1;
        evloopReadyUnregister(&r->Ready);
    } else {
        r->NBytes += static_cast<int>(n);
        if (r->NBytes >= r->BufSize)
            evloopReadyUnregister(&r->Ready); // paused until the client consumes
    }
    // The callback may destroy and re-create the reader: nothing touches it afterwards.
    if (r->Callback)
        r->Callback(r->Cookie);
}

extern "C" void bufrdCreate(struct bufrd *Reader, const char *Name, int Fd, int Size, evloopHandler Callback,
                            void *Cookie)
{
    if (!Reader)
        return;
    // A reused reader may still be in the loop's list, so it is taken out before its links are
    // cleared.
    evloopReadyUnregister(&Reader->Ready);
    *Reader = bufrd{};
    Reader->Callback = Callback;
    Reader->Cookie = Cookie;
    evloopReadReadyCreate(&Reader->Ready, Name, Fd, bufrdReady, Reader);
    if (Size > 0)
        Reader->Buf = static_cast<char *>(malloc(static_cast<size_t>(Size)));
    if (!Reader->Buf || Fd < 0) {
        // The callback does not run for this failure; the caller has to check Error after the
        // call.
        Reader->Error = 1;
        return;
    }
    Reader->BufSize = Size;
    evloopReadyRegister(&Reader->Ready);
}

extern "C" void bufrdConsume(struct bufrd *Reader, int N)
{
    if (!Reader || N <= 0)
        return;
    if (N >= Reader->NBytes) {
        Reader->NBytes = 0;
    } else {
        // The ranges can overlap, hence memmove. With 10 bytes held and N = 4, bytes 4 to 9 move
        // to the front and 6 remain.
        memmove(Reader->Buf, Reader->Buf + N, static_cast<size_t>(Reader->NBytes - N));
        Reader->NBytes -= N;
    }
    if (!Reader->Error && Reader->Buf)
        evloopReadyRegister(&Reader->Ready);
}

extern "C" void bufrdDestroy(struct bufrd *Reader)
{
    if (!Reader)
        return;
    // Unregistering comes first so that no read can land in the freed buffer.
    evloopReadyUnregister(&Reader->Ready);
    free(Reader->Buf);
    *Reader = bufrd{};
    Reader->Ready.Fd = -1;
}

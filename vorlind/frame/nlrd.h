// Netlink reader: a non-blocking netlink socket served by the event loop,
// with a receive buffer that grows when a datagram did not fit.
#pragma once

#include <cstdint>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "tesselcommon.h"

extern "C" {

// Called from the event loop with the reader's cookie; it parses what it can
// from Buf/BufLen and drops that with nlrdConsume.
typedef void (*nlrdCallback)(void *Cookie);

struct nlrdReader {
    evloopReady Ready;     // name and socket descriptor; must stay first
    nlrdCallback Callback; // null = none
    void *Cookie;          // passed to Callback
    char *Buf;             // received bytes
    int32_t BufSize;       // capacity of Buf; doubles when a datagram was truncated
    int32_t BufLen;        // bytes held from the start of Buf
    int Error;             // set when the socket failed; the client recreates the reader
    sockaddr_nl Local;     // bound address
    sockaddr_nl Peer;      // the kernel
};

struct nlrdModule {
    int Initialised;
    dbgModule *DbgModule;
};
extern nlrdModule nlrdS;

void nlrdInit(void);
// Opens the socket and starts reading; failures leave Error set.
void nlrdCreate(nlrdReader *Reader, const char *Name, int Protocol, uint32_t Groups, nlrdCallback Callback,
                void *Cookie);
// Event-loop handler; Cookie is the reader.
void nlrdReady(void *Cookie);
// Drops N bytes from the front of the buffer and resumes reading.
void nlrdConsume(nlrdReader *Reader, int N);
// Stops reading, closes the socket and zeroes the record.
void nlrdDestroy(nlrdReader *Reader);
// Asks the kernel for a dump of all links; answers arrive through the reader.
void nlrdDumpLinks(nlrdReader *Reader);
// Attribute of the given type in a link message (after the netlink and
// interface-information headers), or null. Msg must lie within the buffer
// for its whole nlmsg_len.
rtattr *nlrdFindAttr(nlmsghdr *Msg, int Type);

} // extern "C"

// Kernel end of the daemon's netlink sockets for the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

// The fuzz target's end of the newest open netlink socket of the protocol, or -1.
int netlinkStubPeer(int protocol);
// The daemon's end of that socket, or -1.
int netlinkStubDaemonEnd(int protocol);
// Answer the stand-in snooper gives to synchronous requests; null (the
// default) answers each with its own header and a success status.
void netlinkStubAnswer(const uint8_t *data, size_t size);

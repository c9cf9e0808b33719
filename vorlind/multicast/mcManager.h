// Multicast forwarding manager: snooping per bridge, MDB to flood and
// per-port forwarding tables, change detection, hardware updaters.
#pragma once

#include <cstdint>

#include "mcTables.h"
#include "mcTypes.h"
#include "strMap.h"
#include "tesselcommon.h"

extern "C" {

struct mcManagerState {
    int Initialised;
    int MCNLSock;         // snooper receive socket bound to the process id, -1 when none
    bufrd Reader;         // "mcManager-rd-mc" on MCNLSock
    dbgModule *DbgModule; // "mcManager"
    strMap SnooperMap;    // McSnooper records keyed by bridge name
    // Kept between passes so that a join or leave allocates nothing: the
    // table the next pass builds its flood table in, and released port
    // records with both their tables.
    McFloodTable *KeptFlood;
    McInterface *KeptPorts[4];
    uint32_t KeptPortCount;
};

extern mcManagerState mcManagerS;

// MDB capacity offered in a query, in entries (64 at start), and the receive
// buffer base size in bytes (header + netlink header + capacity entries).
// Both only grow, together, when the snooper reports that an MDB did not fit.
extern uint32_t mcManagerMdbCapacity;
extern uint32_t mcManagerRxBufBase;

// ---- snooper channel operations that use the manager's state ---------------

// Asks the snooper for the bridge's MDB; the answer comes to the receive socket.
// Failures are logged. The query buffer stays the manager's.
void mcManagerGetMDB(const char *bridgeName);
// Empties table kind 2 or 3 in the snooper and frees *copy.
// Returns: 0 (*copy freed and nulled), or -1 (bad argument or send failed; *copy kept).
int mcManagerEncapTableCLR(const char *bridgeName, uint32_t kind, void **copy);
// Opens the receive socket.
// Returns: the non-blocking socket, owned by the caller, or -1 on failure.
int mcManagerCreateNLSock(void);
// Opens the receive socket and its reader into mcManagerS; ends the process when it cannot.
void mcManagerMCReadbufRegister(void);

// ---- processing ------------------------------------------------------------
// A pass runs in three steps: mcManagerMergeMdb builds the new flood table and
// every named port's spare table, mcManagerSendFlood sends the flood table
// when it changed, mcManagerApplyPorts hands changed port tables to their
// updaters and forgets ports the MDB no longer names.

void mcManagerInit(void);
void mcManagerListenInitCB(void);
// Handles the one message buffered in mcManagerS.Reader and consumes it.
void mcManagerMCReadBufCB(void *cookie);
// One pass over a bridge's MDB answer: entries stay the caller's.
void mcManagerMCProcess(McSnooper *snooper, const McMdbEntry *entries, uint32_t count);
// Merges the entries into *fresh (taken from the kept table or allocated when
// the first entry is merged) and into the spare tables of the ports they name,
// creating port records on first sight; logs what full tables refused unless
// the last pass refused the same.
// Returns: 0, or -1 when no flood table could be had (the pass ends).
int mcManagerMergeMdb(McSnooper *snooper, const McMdbEntry *entries, uint32_t count, McFloodTable **fresh);
// Sends *fresh to the snooper when it differs from the snooper's floodTable
// (a clear when it is null or empty); a sent table becomes floodTable and
// *fresh is nulled.
// Returns: 0, or -1 when the send failed (the pass ends; floodTable stays).
int mcManagerSendFlood(McSnooper *snooper, McFloodTable **fresh);
// Hands every changed spare table to its port's updater and swaps the
// tables; destroys the ports no entry of the pass named.
void mcManagerApplyPorts(McSnooper *snooper);
// Starts snooping on a bridge. The snooper record is the manager's.
// Returns: 0, also when the bridge is known or the enable failed (then no
// record is kept); -1 when the record cannot be allocated.
int mcManagerStart(const char *bridgeName);
// Returns: 0 always; an unknown bridge changes nothing. Snooping stays enabled.
int mcManagerStop(const char *bridgeName);
// Flushes, disables and frees every snooper. Returns: 0 always.
int mcManagerStopAll(void);
// Clears the bridge's tables in the snooper and destroys its port records.
void mcManagerFlushSnooper(McSnooper *snooper);
// Clears the port's hardware table, frees the record and its tables, nulls *iface.
void mcManagerIFDestroy(McInterface **iface);

} // extern "C"

// Calls fn(McSnooper &) for every bridge being snooped. The next record is
// taken before fn runs, so fn may remove (and free) the one it is given.
template <typename Fn>
void forEachSnooper(Fn fn)
{
    strMap *map = &mcManagerS.SnooperMap;
    strMapNode *next = nullptr;
    for (strMapNode *node = strMapFirst(map); node; node = next) {
        next = strMapNext(map, node);
        fn(*reinterpret_cast<McSnooper *>(node));
    }
}

// Multicast forwarding manager: snooping per bridge, MDB to flood and
// per-port forwarding tables, change detection, hardware updaters.
#pragma once

#include <cstdint>

#include "mcTypes.h"
#include "strMap.h"
#include "tesselcommon.h"

extern "C" {

struct mcManagerState {
    int Initialised;
    int MCNLSock;          // snooper receive socket bound to the process id, -1 when none
    bufrd Reader;          // "mcManager-rd-mc" on MCNLSock
    dbgModule *DbgModule;  // "mcManager"
    strMap SnooperMap;     // McSnooper records keyed by bridge name
};

extern mcManagerState mcManagerS;

// MDB capacity offered in a query, in entries (64 at start), and the receive
// buffer base size in bytes (header + netlink header + capacity entries).
// Both only grow, together, when the snooper reports that an MDB did not fit.
extern uint32_t mcManagerMdbCapacity;
extern uint32_t mcManagerRxBufBase;

// ---- table operations ------------------------------------------------------

McFloodEntry *mcManagerFindFloodEntryByGroup(const McGroup *group, McFloodTable *table);
// Appends an entry for the MDB entry, allocating *table when absent. 0, or -1
// when the table cannot be allocated (a full table drops the entry: 0).
int mcManagerAddFloodEntry(const McMdbEntry *entry, McFloodTable **table);
// Adds the entry's port to an existing flood entry. 0.
int mcManagerUpdateFloodEntry(McFloodEntry *flood, const McMdbEntry *entry);
// Merges one MDB entry into a flood table. 0 or -1.
int mcManagerFloodTUpdate(const McMdbEntry *entry, McFloodTable **table);

McIfGroup *mcManagerFindIFEntryByGroup(const McGroup *group, McIfTable *table);
// Appends a group with one node (a full table drops it). 0.
int mcManagerAddIFEntry(const McMdbEntry *entry, McIfTable *table);
// Adds or refreshes the entry's node in an existing group. 0, or -1 when an
// argument is missing or the group has no room for another node.
int mcManagerUpdateIFEntry(McIfGroup *group, const McMdbEntry *entry, McIfTable *table);
// Merges one MDB entry into the port's spare table and sets its state. 0.
int mcManagerIFTUpdate(const McMdbEntry *entry, McInterface *iface);

// ---- snooper channel operations that use the manager's state ---------------

// Asks the snooper for the bridge's MDB; the answer comes to the receive socket.
void mcManagerGetMDB(const char *bridgeName);
// Empties table kind 2 or 3 in the snooper and frees *copy. 0 or -1 (copy kept).
int mcManagerEncapTableCLR(const char *bridgeName, uint32_t kind, void **copy);
// Opens the receive socket; -1 on failure.
int mcManagerCreateNLSock(void);
// Opens the receive socket and its reader; ends the process when it cannot.
void mcManagerMCReadbufRegister(void);

// ---- processing ------------------------------------------------------------

void mcManagerInit(void);
void mcManagerListenInitCB(void);
void mcManagerMCReadBufCB(void *cookie);
void mcManagerMCProcess(McSnooper *snooper, const McMdbEntry *entries, uint32_t count);
int mcManagerStart(const char *bridgeName);
int mcManagerStop(const char *bridgeName);
int mcManagerStopAll(void);
void mcManagerFlushSnooper(McSnooper *snooper);
void mcManagerIFDestroy(McInterface **iface);

}  // extern "C"

// Multicast tables: the flood table and the per-port forwarding tables,
// built from MDB entries, and what full tables refuse. Below the manager:
// the records a pass needs beyond the tables come from its owner.
#pragma once

#include <cstdint>

#include "mcTypes.h"

extern "C" {

// Returns: the entry of table holding group, or null (no group, no table, no
// match). The entry lives inside table; nothing is allocated.
McFloodEntry *mcManagerFindFloodEntryByGroup(const McGroup *group, McFloodTable *table);
// Appends an entry for the MDB entry, allocating *table when absent.
// Returns: 0, also when a full table drops the entry; -1 when *table cannot be
// allocated. A table allocated here is the caller's to free.
int mcManagerAddFloodEntry(const McMdbEntry *entry, McFloodTable **table);
// Adds the entry's port to an existing flood entry.
// Returns: 0 always; a port already listed, or a full port list, changes nothing.
int mcManagerUpdateFloodEntry(McFloodEntry *flood, const McMdbEntry *entry);
// Merges one MDB entry into a flood table.
// Returns: 0, or -1 when *table had to be allocated and could not be.
int mcManagerFloodTUpdate(const McMdbEntry *entry, McFloodTable **table);

// Returns: the group of table equal to group, or null. It lives inside table.
McIfGroup *mcManagerFindIFEntryByGroup(const McGroup *group, McIfTable *table);
// Appends a group with one node.
// Returns: 0 always, also when a full table drops the group.
int mcManagerAddIFEntry(const McMdbEntry *entry, McIfTable *table);
// Adds or refreshes the entry's node in an existing group.
// Returns: 0, or -1 when an argument is missing or the group has no room for another node.
int mcManagerUpdateIFEntry(McIfGroup *group, const McMdbEntry *entry, McIfTable *table);
// Merges one MDB entry into the port's spare table and sets its state.
// Returns: 0 always; a node that found no room is logged only.
int mcManagerIFTUpdate(const McMdbEntry *entry, McInterface *iface);

// ---- merging a pass ----------------------------------------------------------

// What a merge takes from its owner, which keeps records between passes.
struct McMergeOwner {
    // Returns: a record for a port the snooper holds none for, already in its
    // interfaces map, or null (the entry is skipped).
    McInterface *(*newPort)(McSnooper *snooper, const char *name, uint32_t ifindex);
    // Returns: an emptied table to build the pass's flood table in, or null
    // (one is allocated).
    McFloodTable *(*floodTable)(void);
};

// Merges the entries into *fresh (taken from the owner, or allocated, when the
// first entry is merged) and into the spare tables of the ports they name,
// resolving each port's index to its name; logs what full tables refused
// (the snooper's refused record says what the last pass logged).
// Returns: 0, or -1 when no flood table could be had (the pass ends).
int mcTablesMerge(McSnooper *snooper, const McMdbEntry *entries, uint32_t count, McFloodTable **fresh,
                  const McMergeOwner *owner);

} // extern "C"

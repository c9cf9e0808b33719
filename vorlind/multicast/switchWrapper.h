// Switch wrapper: everything that talks to the Ethernet switch driver behind
// "/dev/switch_trov" (set-up rules toward the CPU port, address look-ups and
// the multicast group entries derived from a port's forwarding table).
#pragma once

#include <cstdint>

#include "mcTypes.h"
#include "switchdev.h"
#include "tesselcommon.h"

extern "C" {

struct switchWrapperInfo {
    int Initialised;            // set-up ran (also when it failed)
    int Fd;                     // the device, negative while not open
    SwitchGroupTable keptTable; // entries believed programmed in the switch
    uint32_t LanVid;            // SwitchLanVid
    uint32_t CpuPort;           // SwitchCpuPort
    uint32_t DeviceId;          // SwitchDeviceId
    dbgModule *DbgModule;
};

extern switchWrapperInfo switchWrapperState;

// Opens the switch and installs the set-up requests, once per process.
// Returns 0, or -1 when the device cannot be opened.
int switchInitSnooping(void);
// Programs the switch from one port's table; (null, 0) removes every entry
// programmed so far. Returns 0, or -1 when a set or clear request failed.
int switchUpdateForwardTbl(const McIfTable *table, uint32_t length);
// One request with two arguments / with count arguments (cut to 10).
// Return the driver's result word, or -1 when no request could be made.
int switchIoctl(uint32_t code, uintptr_t arg0, uintptr_t arg1);
int switchIoctlArgs(uint32_t code, int count, const uintptr_t *args);
// Installs the rules that send IGMP and MLD packets to the CPU port.
void switchAclInit(void);
// Makes sure the working entry's group has its any-source entry carrying the
// entry's ports. Returns 0, or -1 when the table is full.
int switchAddWildEntry(SwitchGroupTable *table, const SwitchGroupEntry *entry);
// Debug dump of one entry; costs nothing below level 3.
void switchDumpEntry(const SwitchGroupEntry *entry);

// Bitmap of the CPU port: bit (port & 0xFF), none when that is 32 or more.
uint32_t switchCpuPortBitmap(uint32_t cpuPort);

// The two halves of an update, usable on their own. The look-up gives the
// switch ports behind a MAC; the request issues a set or clear of one entry
// and returns 0 on success.
typedef uint32_t (*switchPortLookupFn)(const uint8_t *mac, uint32_t vlan, void *cookie);
typedef int (*switchEntryRequestFn)(uint32_t code, const SwitchGroupEntry *entry, void *cookie);

// Builds the group entries for one interface table into out (emptied first).
void switchBuildGroupTable(const McIfTable *table, uint32_t vlan, switchPortLookupFn lookup, void *cookie,
                           SwitchGroupTable *out);
// Brings kept in line with next: clears what is gone or changed, then sets
// what is new or changed, skipping identical entries. On success kept becomes
// next; on a failed request kept still lists exactly what is programmed.
// Returns 0 or -1.
int switchApplyGroupTable(SwitchGroupTable *kept, const SwitchGroupTable *next, switchEntryRequestFn request,
                          void *cookie);

} // extern "C"

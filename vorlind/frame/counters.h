// Daemon-wide counters, read by the status socket. Every layer counts into
// the one record here (the bottom layer), so none has to know the printer.
#pragma once

#include <stdint.h>

extern "C" {

// What full tables refused, by kind; same order as the multicast tables' kinds.
constexpr uint32_t VORLIND_REFUSAL_KINDS = 4;

struct vorlindCounters {
    uint64_t Events;                         // MDB-updated events from the snooper
    uint64_t Passes;                         // processing passes over an MDB answer
    uint64_t MdbQueries;                     // MDB queries sent to the snooper
    uint64_t MdbOverflows;                   // answers saying the MDB did not fit
    uint64_t Refused[VORLIND_REFUSAL_KINDS]; // MDB entries a full table refused
    uint64_t SwitchSent;                     // requests handed to the switch driver
    uint64_t SwitchFailed;                   // of those, failed
    uint64_t RadioSent;                      // forwarding tables sent to a radio's driver
    uint64_t RadioFailed;                    // of those, failed
    uint64_t OvsRuns;                        // ovs-vsctl runs started
    uint64_t OvsTimeouts;                    // runs that passed their deadline
};

extern vorlindCounters vorlindCountersS;

} // extern "C"

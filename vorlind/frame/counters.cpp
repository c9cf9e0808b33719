// The daemon-wide counters record.
#include "counters.h"

extern "C" {
vorlindCounters vorlindCountersS;
}

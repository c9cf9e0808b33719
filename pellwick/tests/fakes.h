// Stand-ins for the neighbours of the module under test.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

// Time of the clock: whole seconds, and milliseconds into the second.
extern time_t fake_now;
extern int fake_now_ms;

// Driver operations, in call order, as "<operation> <mac text>".
extern std::vector<std::string> driver_calls;
// Called before each driver operation is recorded (lets a test interleave
// other observations in the right order).
extern void (*before_driver_call)();
// MAC texts the fake driver reports as associated, and its station list.
extern std::set<std::string> associated;
extern std::vector<std::vector<unsigned char>> driver_station_list;

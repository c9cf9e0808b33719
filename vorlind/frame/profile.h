// Configuration profile: key lookups in the INI-style file given with -C.
// Each module id owns one section; the file is scanned anew for each lookup.
#pragma once

#include <stdint.h>

#include "tesselcommon.h"

extern "C" {

struct profileOpt {
    const char *Section;
    const char *Default;
};

// Caller's defaults: {name, value} pairs ended by a pair whose name is null.
struct profileDefault {
    const char *Name;
    const char *Value;
};

struct profileState {
    int Initialised;
    const char *File; // configuration file path, or null
    dbgModule *DbgModule;
};

extern profileState profileS;
// Section name and section default per module id.
extern const profileOpt profileOpts[6];

// Stores the file path (null allowed) on the first call only.
void profileInit(const char *File);
// Value of key Element for ModuleID: a heap copy of a non-empty file value,
// else the caller's default for Element, else "". Never null.
const char *profileGetOpts(uint32_t ModuleID, const char *Element, const profileDefault *Defaults);
// Scans File for Key in Section: a heap copy of the value, or Default itself
// when the key is not found.
const char *profileGetString(const char *File, const char *Section, const char *Key, const char *Default);

} // extern "C"

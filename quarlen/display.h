// Statistics display: the gathered records as labelled text, one value per
// line, labels padded to 31 columns.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hierarchy.h"

extern "C" {

struct display_state {
    uint8_t mesh;      // -M: mesh block after every station
    uint8_t json;      // -j: one JSON document instead of the text
    char mac_text[18]; // shared MAC text buffer, overwritten by every use
};
extern display_state display;

// Formats a MAC address into the shared buffer; a null address gives "".
// Returns: display.mac_text, owned here and overwritten by the next call.
const char *macaddr_to_str(const uint8_t *mac);

// Name of a PHY mode index; out-of-range indexes show as 11B.
// Returns: a static string; the caller neither frees nor keeps a copy.
const char *phy_mode_name(unsigned index);

// Open and close the output document around the level displays: the JSON
// document's braces with -j, nothing for the text.
// display_end hands every buffered byte to f.
void display_begin(FILE *f);
void display_end(FILE *f);

// The JSON document of a run that has no statistics to show:
// {"error":"<text>"} on one line; every byte reaches f.
void display_error(FILE *f, const char *text);

// Print one level's record, and with `recursive` every record below it.
// Returns: 0 always; the records stay the caller's and are only read, and
// every byte is written to f before the call returns.
int aplevel_display_stats(FILE *f, const ap_rec *root, uint8_t recursive);
int radiolevel_display_stats(FILE *f, const radio_rec *radio, uint8_t recursive);
int vaplevel_display_stats(FILE *f, const vap_rec *vap, uint8_t recursive);
int nodelevel_display_stats(FILE *f, const sta_rec *sta);

// The two TWT percentages, as printed.
// Returns: the percentage, 0 when there is nothing to divide by.
uint32_t twt_percentage(uint64_t twt_packets, uint64_t all_packets);

} // extern "C"

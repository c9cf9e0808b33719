// The display's two forms, one table of operations each: the labelled text
// ("%-31s = %llu" lines under headings) and, with -j, one JSON document whose
// keys are derived from the same labels. The level displays say what to show;
// a sink says how. Every operation writes into the output buffer
// (display_out.h); none flushes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// How a level's record opens: its heading line in the text, its object in JSON.
struct display_head {
    const char *title = nullptr;    // text: what the heading starts with ("Radio Level Stats: ")
    const char *key = nullptr;      // JSON: the object's key
    bool listed = false;            // JSON: an element of its parent's list, keyed only when shown alone
    const char *name_key = nullptr; // JSON: key of the record's name ("name", "mac"); null: none
    const char *name = nullptr;     // the name, at most name_size bytes
    size_t name_size = 0;
    const char *parent_title = nullptr; // text: " (under radio "; null: no parent is shown
    const char *parent_key = nullptr;   // JSON: key of the parent's name
    const char *parent = nullptr;       // the parent's name, or null when it has none
    size_t parent_size = 0;
};

struct display_sink {
    // A value line: "<label padded to 31> = <value>".
    void (*number)(FILE *f, const char *label, uint64_t v);
    void (*signed_number)(FILE *f, const char *label, int64_t v);
    // A value that is not there: `word` ("<DISABLED>", "<NO STA>") in place
    // of it, or "<label>: Unknown" when word is null; null in JSON.
    void (*absent)(FILE *f, const char *label, const char *word);
    // "<label>: <v>", as the MCS and RU tables print their counts.
    void (*count)(FILE *f, const char *label, int v);
    // "<label>tx(<tx>) rx(<rx>)".
    void (*tx_rx)(FILE *f, const char *label, int tx, int rx);
    // A heading with the lines under it; in JSON an object named after it.
    void (*section)(FILE *f, const char *heading);
    // Ends a section, a level's record or an EMA group: nothing in the text.
    void (*close)(FILE *f);
    // Text only: blank lines and headings that carry no values.
    void (*plain)(FILE *f, const char *s);
    void (*level_open)(FILE *f, const display_head *head);
    // A level's children, or a radio's EMA groups: a JSON array under key;
    // nothing in the text.
    void (*list_open)(FILE *f, const char *key);
    void (*list_close)(FILE *f);
    // One EMA group of a radio; the text heads it only when `headed`.
    void (*ema_group_open)(FILE *f, int group, bool headed);
    // The mesh block after a station: its frame and its mode lines.
    void (*mesh_open)(FILE *f, const char *mac);
    void (*mesh_modes)(FILE *f, const char *hw_mode, int tx_chains, int rx_chains, bool qam256);
    void (*mesh_close)(FILE *f);
    // Around the level displays of a run: the JSON document's braces.
    void (*begin)(FILE *f);
    void (*end)(FILE *f);
};

extern const display_sink kTextSink;
extern const display_sink kJsonSink;

// The whole JSON document of a run that shows an error instead: {"error":"<text>"}.
void json_error_document(FILE *f, const char *text);

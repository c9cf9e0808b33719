// Statistics display. Texts, order, padding and number formats are what
// scripts on the box parse, so they stay exactly as they are.
#include "display.h"

#include <cstring>

#include "bytes.h"

namespace {

// Shorter labels are filled with blanks up to this column before " = ". A longer label is printed
// whole and pushes the sign to the right: "Rx Mgmt Frames dropped(RSSI too low)" has 36 characters
// and gets no padding.
constexpr int kLabelWidth = 31;

constexpr const char *kDisabled = "<DISABLED>";
constexpr const char *kNoSta = "<NO STA>";
constexpr uint32_t kNoTxVap = 255; // EMA group without a transmitting VAP

// One slot of the rate table. A slot with valid set to false prints no line, yet it keeps its
// place so that the slots after it still match their counters.
struct mcs_label {
    const char *label;
    bool valid;
};

constexpr mcs_label kInvalid{"INVALID ", false};

// Row and column together select a counter: mcs_table pairs kMcsLabels[g][i] with counts[g *
// kMcsPerGroup + i], so "HT MCS 3" at row 2, column 3 names counts[2 * kMcsPerGroup + 3]. Moving
// an entry relabels a counter without any build error. The blanks at the end of some labels are
// part of the text output, since colon_line adds no padding of its own.
constexpr mcs_label kMcsLabels[kMcsGroups][kMcsPerGroup] = {
    {
        // OFDM
        {"OFDM 48 Mbps", true},
        {"OFDM 24 Mbps", true},
        {"OFDM 12 Mbps", true},
        {"OFDM 6 Mbps ", true},
        {"OFDM 54 Mbps", true},
        {"OFDM 36 Mbps", true},
        {"OFDM 18 Mbps", true},
        {"OFDM 9 Mbps ", true},
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // CCK
        {"CCK 11 Mbps Long  ", true},
        {"CCK 5.5 Mbps Long ", true},
        {"CCK 2 Mbps Long   ", true},
        {"CCK 1 Mbps Long   ", true},
        {"CCK 11 Mbps Short ", true},
        {"CCK 5.5 Mbps Short", true},
        {"CCK 2 Mbps Short  ", true},
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // HT
        {"HT MCS 0 (BPSK 1/2)  ", true},
        {"HT MCS 1 (QPSK 1/2)  ", true},
        {"HT MCS 2 (QPSK 3/4)  ", true},
        {"HT MCS 3 (16-QAM 1/2)", true},
        {"HT MCS 4 (16-QAM 3/4)", true},
        {"HT MCS 5 (64-QAM 2/3)", true},
        {"HT MCS 6 (64-QAM 3/4)", true},
        {"HT MCS 7 (64-QAM 5/6)", true},
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // VHT
        {"VHT MCS 0 (BPSK 1/2)     ", true},
        {"VHT MCS 1 (QPSK 1/2)     ", true},
        {"VHT MCS 2 (QPSK 3/4)     ", true},
        {"VHT MCS 3 (16-QAM 1/2)   ", true},
        {"VHT MCS 4 (16-QAM 3/4)   ", true},
        {"VHT MCS 5 (64-QAM 2/3)   ", true},
        {"VHT MCS 6 (64-QAM 3/4)   ", true},
        {"VHT MCS 7 (64-QAM 5/6)   ", true},
        {"VHT MCS 8 (256-QAM 3/4)  ", true},
        {"VHT MCS 9 (256-QAM 5/6)  ", true},
        {"VHT MCS 10 (1024-QAM 3/4)", true},
        {"VHT MCS 11 (1024-QAM 5/6)", true},
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // HE
        {"HE MCS 0 (BPSK 1/2)     ", true},
        {"HE MCS 1 (QPSK 1/2)     ", true},
        {"HE MCS 2 (QPSK 3/4)     ", true},
        {"HE MCS 3 (16-QAM 1/2)   ", true},
        {"HE MCS 4 (16-QAM 3/4)   ", true},
        {"HE MCS 5 (64-QAM 2/3)   ", true},
        {"HE MCS 6 (64-QAM 3/4)   ", true},
        {"HE MCS 7 (64-QAM 5/6)   ", true},
        {"HE MCS 8 (256-QAM 3/4)  ", true},
        {"HE MCS 9 (256-QAM 5/6)  ", true},
        {"HE MCS 10 (1024-QAM 3/4)", true},
        {"HE MCS 11 (1024-QAM 5/6)", true},
        {"HE MCS 12 (4096-QAM 3/4)", true},
        {"HE MCS 13 (4096-QAM 5/6)", true},
        kInvalid,
    },
};

// Indexed in step with the tx_ru counters of a station, so the order here decides which count each
// name gets.
constexpr const char *kRuNames[kRuSizes] = {"RU_26", "RU_52", "RU_106", "RU_242", "RU_484", "RU_996"};

// The position in this list is the mode number that phy_mode_name receives, for example 7 for
// "IEEE80211_MODE_11NA_HT20". A name inserted in the middle would shift the meaning of the numbers
// behind it.
constexpr const char *kPhyModes[] = {
    "IEEE80211_MODE_AUTO",
    "IEEE80211_MODE_11A",
    "IEEE80211_MODE_11B",
    "IEEE80211_MODE_11G",
    "IEEE80211_MODE_FH",
    "IEEE80211_MODE_TURBO_A",
    "IEEE80211_MODE_TURBO_G",
    "IEEE80211_MODE_11NA_HT20",
    "IEEE80211_MODE_11NG_HT20",
    "IEEE80211_MODE_11NA_HT40PLUS",
    "IEEE80211_MODE_11NA_HT40MINUS",
    "IEEE80211_MODE_11NG_HT40PLUS",
    "IEEE80211_MODE_11NG_HT40MINUS",
    "IEEE80211_MODE_11NG_HT40",
    "IEEE80211_MODE_11NA_HT40",
    "IEEE80211_MODE_11AC_VHT20",
    "IEEE80211_MODE_11AC_VHT40PLUS",
    "IEEE80211_MODE_11AC_VHT40MINUS",
    "IEEE80211_MODE_11AC_VHT40",
    "IEEE80211_MODE_11AC_VHT80",
    "IEEE80211_MODE_11AC_VHT160",
    "IEEE80211_MODE_11AC_VHT80_80",
    "IEEE80211_MODE_11AXA_HE20",
    "IEEE80211_MODE_11AXG_HE20",
    "IEEE80211_MODE_11AXA_HE40PLUS",
    "IEEE80211_MODE_11AXA_HE40MINUS",
    "IEEE80211_MODE_11AXG_HE40PLUS",
    "IEEE80211_MODE_11AXG_HE40MINUS",
    "IEEE80211_MODE_11AXA_HE40",
    "IEEE80211_MODE_11AXG_HE40",
    "IEEE80211_MODE_11AXA_HE80",
    "IEEE80211_MODE_11AXA_HE160",
    "IEEE80211_MODE_11AXA_HE80_80",
};
constexpr unsigned kPhyModeCount = sizeof kPhyModes / sizeof kPhyModes[0];
// Stops the build when a name is added or lost. It cannot notice two names that swapped places.
static_assert(kPhyModeCount == 33);
// Index of the name returned for mode numbers beyond the table, so that a lookup yields a
// printable string for any number.
constexpr unsigned kPhyModeFallback = 2; // 11B

// The leading blank indents these lines under their heading in text output. put_key drops it, so "
// Best effort" becomes the JSON key best_effort.
constexpr const char *kAcLabels[4] = {" Best effort", " Background", " Video", " Voice"};

// Output is assembled in one buffer and handed to the stream in large
// unlocked writes: labels are copied and padded, never run through a format,
// since a large access point prints hundreds of thousands of lines. Every
// public display operation empties the buffer before it returns.
constexpr size_t kOutBuf = 8192;                                     // bytes
constexpr size_t kNumMax = 21;                                       // sign and 20 digits
// put_prefix copies a fixed kLabelWidth bytes from here, whatever the label's length, which spares
// it from working out the number of blanks.
constexpr const char kSpaces[] = "                                "; // 32 blanks
// The sizeof counts the terminator, hence the minus one: 33 - 1 = 32, enough for a width of 31. A
// kLabelWidth above 32 would make put_prefix read past the string, so it fails here at build time.
static_assert(sizeof kSpaces - 1 >= kLabelWidth);

// Writers follow one protocol: out_room makes space and returns the write position, the writer
// stores its bytes there, then adds their number to n itself. Bytes stored without that addition
// are overwritten by the next writer.
struct out_buffer {
    FILE *f;  // stream the buffered bytes belong to
    size_t n; // bytes buffered
    char b[kOutBuf];
};
// Static storage starts it with a null stream and no bytes, so the first out_room call adopts the
// caller's stream. The display functions share this one instance without a lock, so they must not
// run in two threads at once.
out_buffer out;

// Hands the pending bytes to stdio and marks the buffer empty. It does not call fflush, so the
// data may still wait in the stream's own buffer afterwards.
void out_flush()
{
    // Before the first output out.f is still null. The test on n keeps that null stream away from
    // fwrite_unlocked when out_room switches to its first stream.
    if (out.n > 0)
        fwrite_unlocked(out.b, 1, out.n, out.f);
    out.n = 0;
}

// Room for `need` bytes (need <= kOutBuf) at the end of the buffer.
char *out_room(FILE *f, size_t need)
{
    // Bytes already buffered belong to the previous stream, so they have to leave before out.f
    // changes. In the reverse order they would end up in the new stream.
    if (out.f != f) {
        out_flush();
        out.f = f;
    }
    // With 8180 bytes buffered and 22 needed, 8202 exceeds 8192 and the buffer is emptied first.
    // After the flush n is 0, so a need of up to kOutBuf fits.
    if (out.n + need > sizeof out.b)
        out_flush();
    // Reserving does not advance out.n. The pointer is good until the next call that may flush,
    // and a caller may use less than it asked for.
    return out.b + out.n;
}

// Appends n bytes of any length. Up to kOutBuf bytes go through the buffer, and a longer run
// bypasses it.
void out_put(FILE *f, const char *s, size_t n)
{
    // A run this long can never fit, even in an empty buffer. The out_room call with 0 selects the
    // stream, and the flush then sends the earlier bytes ahead of the long run, which keeps the
    // output in order.
    if (n > sizeof out.b) {
        out_room(f, 0);
        out_flush();
        fwrite_unlocked(s, 1, n, f);
        return;
    }
    memcpy(out_room(f, n), s, n);
    out.n += n;
}

void put_text(FILE *f, const char *s)
{
    out_put(f, s, strlen(s));
}
void put_char(FILE *f, char c)
{
    *out_room(f, 1) = c;
    // Counted after the store, because out_room may have flushed and set out.n back to 0.
    out.n++;
}

// Interface names fill their 16 bytes at most.
void put_name(FILE *f, const char *name, size_t size)
{
    // A name that fills its whole array has no terminator, so the length search is limited to the
    // array size.
    out_put(f, name, strnlen(name, size));
}

// Two characters for each value from 00 to 99, with the pair for r starting at offset 2 * r: 42 is
// found at offset 84. It lets put_u64 produce two digits per division.
constexpr char kDigits2[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                            "8081828384858687888990919293949596979899";

// Decimal digits of `v` at `p`; returns their count.
size_t put_u64(char *p, uint64_t v)
{
    // Starts at 1 so that the value 0 still gets one digit.
    size_t n = 1;
    for (uint64_t t = v; t >= 10; t /= 10)
        n++;
    // The digits are filled in from the right end, which is why they are counted first. For 12345
    // n is 5: the loop stores "45" and then "23", leaving v at 1, and the last branch puts "1" in
    // front.
    char *e = p + n;
    while (v >= 100) {
        unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        e -= 2;
        e[0] = kDigits2[2 * r];
        e[1] = kDigits2[2 * r + 1];
    }
    // What remains is below 100. It takes two digits from 10 up and one digit otherwise, which
    // prevents a leading zero: 512 leaves 5 after "12" and gives "512", not "0512".
    if (v >= 10) {
        e -= 2;
        e[0] = kDigits2[2 * v];
        e[1] = kDigits2[2 * v + 1];
    } else {
        *--e = static_cast<char>('0' + v);
    }
    // No terminator is written. Callers rely on this count to place what follows and to advance
    // the buffer.
    return n;
}

// Signed form of put_u64. The count it returns includes the minus sign: -95 returns 3.
size_t put_i64(char *p, int64_t v)
{
    if (v >= 0)
        return put_u64(p, static_cast<uint64_t>(v));
    *p = '-';
    // The negation is done in unsigned arithmetic, because the lowest int64_t has no positive
    // counterpart and negating it as a signed value would overflow. Here it yields
    // 9223372036854775808, which put_u64 can print.
    return 1 + put_u64(p + 1, 0 - static_cast<uint64_t>(v));
}

void put_int(FILE *f, int64_t v)
{
    // Since C++17 the right side of += is evaluated before out.n is read. A flush inside out_room
    // has therefore already reset out.n when the digit count is added.
    out.n += put_i64(out_room(f, kNumMax), v);
}

// "%-*s = ": the label padded with blanks to kLabelWidth. Labels are this
// file's own constants, far shorter than the buffer.
void put_prefix(FILE *f, const char *label, size_t value_room)
{
    size_t n = strlen(label);
    // The room is asked for in one piece: the label or its padding, the three characters of " = ",
    // and value_room for the caller. The caller can then write its value directly at out.b + out.n
    // without another out_room call, whose flush could split the line.
    char *p = out_room(f, n + kLabelWidth + 3 + value_room);
    // Blanks go down first and the label is copied over them, so the padding needs no length
    // calculation.
    memcpy(p, kSpaces, kLabelWidth);
    memcpy(p, label, n);
    // From here n is the column where " = " starts: 31 for a short label, the label's own length
    // for a longer one.
    if (n < kLabelWidth)
        n = kLabelWidth;
    memcpy(p + n, " = ", 3);
    out.n += n + 3;
}

// -- machine-readable output (-j): one JSON document, keys derived from the
// labels so that they stay stable with the text.
constexpr int kJsonDepth = 16;

// Tracks where the writer stands in the JSON document. j_open steps depth up, j_close steps it
// down, and first[depth] tells j_sep whether a comma is due. The radio, VAP and station displays
// also read depth to see whether they were called directly under the document object.
struct json_state {
    int depth;              // open objects and arrays
    bool first[kJsonDepth]; // nothing written yet at that depth
};
json_state js = {0, {true}}; // a display called on its own starts a fresh value

// The label in snake case: lower-case letters and digits, every other run of
// characters one "_", "%" as "pct", nothing leading or trailing.
void put_key(FILE *f, const char *label)
{
    // sep remembers that characters were skipped since the last output, and any that the key has
    // begun. The underscore is held back until another character follows, so "PER over configured
    // period (%)" becomes per_over_configured_period_pct with nothing after pct.
    bool sep = false, any = false;
    for (const char *c = label; *c != '\0'; c++) {
        char ch = *c;
        const char *word = nullptr;
        // Kept as a two-byte string, so put_text finds a terminator after the single character.
        char one[2] = {0, 0};
        if (ch >= 'A' && ch <= 'Z')
            one[0] = static_cast<char>(ch - 'A' + 'a');
        else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
            one[0] = ch;
        else if (ch == '%')
            word = "pct";
        if (one[0] == 0 && word == nullptr) {
            sep = true;
            continue;
        }
        // Sets "%" apart as a word of its own, even when it follows a letter or digit directly.
        if (word != nullptr)
            sep = true;
        if (sep && any)
            put_char(f, '_');
        put_text(f, word != nullptr ? word : one);
        any = true;
        // After "pct" the next character must begin a new word. After an ordinary character the
        // pending separator has been used up.
        sep = word != nullptr;
    }
}

// Writes the comma between neighbours. It runs before each key or unnamed element, and clearing
// the flag afterwards makes the next sibling at this depth get its comma.
void j_sep(FILE *f)
{
    if (!js.first[js.depth])
        put_char(f, ',');
    js.first[js.depth] = false;
}

// Leaves the document waiting for a value, so the caller must write exactly one next, without
// calling j_sep again. The key needs no escaping because put_key emits nothing but lower-case
// letters, digits and underscores.
void j_key(FILE *f, const char *label)
{
    j_sep(f);
    put_char(f, '"');
    put_key(f, label);
    put_text(f, "\":");
}

// Opens an object or array ('{' or '['), under a key when `label` is given.
void j_open(FILE *f, const char *label, char c)
{
    if (label != nullptr)
        j_key(f, label);
    else
        j_sep(f);
    put_char(f, c);
    // Keeps the index within js.first, whose last slot is 15. The deepest nesting used here is 10:
    // document, access_point, radios, radio, vaps, vap, stations, station, mesh and its chainmask
    // object.
    if (js.depth < kJsonDepth - 1)
        js.depth++;
    // Set after depth has moved, so it marks the new container as empty and leaves the parent's
    // flag alone.
    js.first[js.depth] = true;
}

// Returns to the parent, whose flag j_sep cleared when this container was opened, so the parent's
// next member gets a comma. The caller passes the bracket that matches its j_open, as the type is
// not recorded.
void j_close(FILE *f, char c)
{
    if (js.depth > 0)
        js.depth--;
    put_char(f, c);
}

// A JSON string; bytes that are not printable ASCII are escaped, so the
// document stays valid UTF-8 whatever an interface is called.
void j_string(FILE *f, const char *s, size_t n)
{
    static constexpr char kHex[] = "0123456789abcdef";
    put_char(f, '"');
    // Stops at n or at a terminator, whichever comes first. This serves both fixed name arrays
    // that may be full and ordinary strings passed with their length.
    for (size_t i = 0; i < n && s[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            char e[2] = {'\\', static_cast<char>(c)};
            out_put(f, e, 2);
        } else if (c < 0x20 || c >= 0x7f) {
            char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out_put(f, e, 6);
        } else {
            put_char(f, static_cast<char>(c));
        }
    }
    put_char(f, '"');
}

void j_string_field(FILE *f, const char *key, const char *s, size_t n)
{
    j_key(f, key);
    j_string(f, s, n);
}

void j_int_field(FILE *f, const char *key, int64_t v)
{
    j_key(f, key);
    put_int(f, v);
}

// "tx(%d) rx(%d)" pairs.
void tx_rx(FILE *f, const char *label, int tx, int rx)
{
    // JSON gets an object with tx and rx under the label's key, instead of one combined string.
    if (display.json) {
        j_open(f, label, '{');
        j_int_field(f, "tx", tx);
        j_int_field(f, "rx", rx);
        j_close(f, '}');
        return;
    }
    // The label is printed as it stands, without put_prefix, so callers bring their own blanks for
    // alignment.
    put_text(f, label);
    put_text(f, "tx(");
    put_int(f, tx);
    put_text(f, ") rx(");
    put_int(f, rx);
    put_text(f, ")\n");
}

// -- value lines

void llu(FILE *f, const char *label, uint64_t v)
{
    if (display.json) {
        j_key(f, label);
        // The digits go straight into the buffer, unquoted, so the value is a JSON number. A
        // 64-bit counter may exceed 2^53, beyond which readers that store numbers as doubles lose
        // exactness.
        out.n += put_u64(out_room(f, kNumMax), v);
        return;
    }
    // The extra byte is for the newline. Together with put_prefix's own reservation it lets the
    // code below write without checking for space again.
    put_prefix(f, label, kNumMax + 1);
    char *p = out.b + out.n;
    size_t n = put_u64(p, v);
    p[n] = '\n';
    out.n += n + 1;
}
void u(FILE *f, const char *label, uint32_t v)
{
    llu(f, label, v);
}
void hhu(FILE *f, const char *label, uint8_t v)
{
    llu(f, label, v);
}

// Signed counterpart of llu. A noise floor of -95 passed through llu would be widened to uint64_t
// and print as a huge number.
void hi(FILE *f, const char *label, int16_t v)
{
    if (display.json) {
        j_int_field(f, label, v);
        return;
    }
    put_prefix(f, label, kNumMax + 1);
    char *p = out.b + out.n;
    size_t n = put_i64(p, v);
    p[n] = '\n';
    out.n += n + 1;
}

// A value that is not there ("<DISABLED>", "<NO STA>"): null in JSON.
void text(FILE *f, const char *label, const char *v)
{
    if (display.json) {
        j_key(f, label);
        put_text(f, "null");
        return;
    }
    if (v == nullptr) { // the value is not known at all: "<label>: Unknown"
        put_text(f, label);
        put_text(f, ": Unknown\n");
        return;
    }
    // The word's length is needed before put_prefix, so that label, word and newline are reserved
    // together.
    size_t vn = strlen(v);
    put_prefix(f, label, vn + 1);
    memcpy(out.b + out.n, v, vn);
    out.b[out.n + vn] = '\n';
    out.n += vn + 1;
}

// "%s: %d\n", as the MCS and RU tables print their counts.
void colon_line(FILE *f, const char *label, int v)
{
    // Inside an MCS or RU section this becomes one member of the object that section opened.
    if (display.json) {
        j_int_field(f, label, v);
        return;
    }
    size_t n = strlen(label);
    // Room for the label, ": ", the longest number and the newline. Unlike put_prefix, no blanks
    // are added after the label.
    char *p = out_room(f, n + 2 + kNumMax + 1);
    memcpy(p, label, n);
    p[n++] = ':';
    p[n++] = ' ';
    n += put_i64(p + n, v);
    p[n++] = '\n';
    out.n += n;
}

// A heading with the lines under it: in JSON an object named after it.
void section(FILE *f, const char *heading)
{
    // Headings carry their own punctuation and newline for the text form. put_key strips both, so
    // "Tx Data Packets per AC:\n" opens an object named tx_data_packets_per_ac.
    if (display.json)
        j_open(f, heading, '{');
    else
        put_text(f, heading);
}
// Must follow each section call. A missing one goes unnoticed in text but leaves the JSON object
// open and nests the following values inside it.
void section_end(FILE *f)
{
    if (display.json)
        j_close(f, '}');
}

// Text only: blank lines and headings that carry no values.
void plain(FILE *f, const char *s)
{
    // Anything printed this way is absent from JSON, so it must not carry data.
    if (!display.json)
        put_text(f, s);
}

// A value, or the word that stands in for it when it is not valid.
void value_or(FILE *f, const char *label, bool valid, uint64_t v, const char *absent = kDisabled)
{
    if (valid)
        llu(f, label, v);
    else
        text(f, label, absent);
}

// One flag covers both directions, so the two rates appear together or are both replaced by "<NO
// STA>".
void avg_rates(FILE *f, bool valid, uint32_t tx, uint32_t rx)
{
    value_or(f, "Average Tx Rate (kbps)", valid, tx, kNoSta);
    value_or(f, "Average Rx Rate (kbps)", valid, rx, kNoSta);
}

// Counter lines that more than one level prints, each label written once.
template <typename R>
struct counter_line {
    const char *label;
    uint64_t R::*field;
};

// Instantiated for ap_rec and radio_stats. Both must have fields with these names and type
// uint64_t, otherwise the build fails. The order of the entries is the order of the printed lines.
template <typename R>
constexpr counter_line<R> kTrafficLines[] = {
    {"Tx Data Packets", &R::tx_data_packets},
    {"Tx Data Bytes", &R::tx_data_bytes},
    {"Rx Data Packets", &R::rx_data_packets},
    {"Rx Data Bytes", &R::rx_data_bytes},
    {"Tx Unicast Data Packets", &R::tx_ucast_data_packets},
    {"Tx Multi/Broadcast Data Packets", &R::tx_mbcast_data_packets},
};

// Shared by the access point and radio levels. The VAP and station levels write their error lines
// one by one, since their labels and order differ.
template <typename R>
constexpr counter_line<R> kErrorLines[] = {
    {"Rx PHY errors", &R::rx_phy_errors}, {"Rx CRC errors", &R::rx_crc_errors},
    {"Rx MIC errors", &R::rx_mic_errors}, {"Rx Decryption errors", &R::rx_decrypt_errors},
    {"Rx errors", &R::rx_errors},         {"Tx failures", &R::tx_failures},
    {"Tx Dropped", &R::tx_dropped},
};

// Shared by the radio and VAP levels, so a label changed here changes in both outputs.
template <typename R>
constexpr counter_line<R> kAdmissionLines[] = {
    {"Connections refuse Radio limit", &R::conn_refuse_radio_limit},
    {"Connections refuse Vap limit", &R::conn_refuse_vap_limit},
    {"802.11 Auth Attempts", &R::auth_attempts},
    {"802.11 Auth Success", &R::auth_success},
    {"MLME Authorize Attempts", &R::mlme_auth_attempts},
    {"MLME Authorize Success", &R::mlme_auth_success},
};

// The array is taken by reference, which lets N be deduced from the table. An entry added to a
// table is printed without a count to adjust elsewhere.
template <typename R, size_t N>
void counters(FILE *f, const R &rec, const counter_line<R> (&lines)[N])
{
    for (const counter_line<R> &l : lines)
        llu(f, l.label, rec.*l.field);
}

// A level's children: in JSON an array under `key`.
template <typename C, typename Show>
void children(FILE *f, const char *key, const C *first, C *(*next)(const C *), Show show)
{
    if (display.json)
        j_open(f, key, '[');
    // next is called after show, so the record has to stay linked while its own lines, and those
    // of its children, are printed. An empty list gives an empty array in JSON and nothing in
    // text.
    for (const C *c = first; c != nullptr; c = next(c))
        show(c);
    if (display.json)
        j_close(f, ']');
}

// Closes a level's own object and hands the buffer to the stream.
int level_end(FILE *f)
{
    // Matches the j_open at the top of each level function. Children end here too, so during a
    // recursive display the buffer is passed on after each station, VAP and radio, not just at the
    // end.
    if (display.json)
        j_close(f, '}');
    out_flush();
    return 0;
}

// The caller's array must follow the order of kAcLabels: element 0 is best effort, 1 background, 2
// video and 3 voice.
void ac_group(FILE *f, const char *heading, const uint64_t v[4])
{
    section(f, heading);
    for (int k = 0; k < 4; k++)
        llu(f, kAcLabels[k], v[k]);
    section_end(f);
}

// Prints a line for each valid slot, including those whose count is zero, so the set of lines is
// the same for every station. In JSON the labels turn into keys such as cck_5_5_mbps_long.
void mcs_table(FILE *f, const char *heading, const uint32_t counts[kMcsEntries])
{
    section(f, heading);
    for (int g = 0; g < kMcsGroups; g++)
        for (int i = 0; i < kMcsPerGroup; i++)
            if (kMcsLabels[g][i].valid)
                colon_line(f, kMcsLabels[g][i].label, static_cast<int>(counts[g * kMcsPerGroup + i]));
    section_end(f);
}

// Multicast share of a multi/broadcast count; a broadcast count larger than
// the total leaves the total itself.
uint64_t mcast_only(uint64_t mbcast, uint64_t bcast)
{
    // A total of 100 with 30 broadcast gives 70. The comparison prevents the unsigned subtraction
    // from wrapping: a total of 10 with 12 broadcast gives 10, not a number near 2^64.
    return mbcast < bcast ? mbcast : mbcast - bcast;
}

// Adds a second, shorter view of a station after its normal lines. It runs before
// nodelevel_display_stats closes the station, so in JSON it becomes a member of that station's
// object.
void mesh_block(FILE *f, const sta_rec *s)
{
    const uint8_t *si = s->stainfo;
    if (display.json) {
        j_open(f, "mesh", '{');
    } else {
        put_text(f, "\n ------ mesh stats for ");
        put_text(f, macaddr_to_str(s->mac));
        put_text(f, " ------\n");
    }
    uint16_t aid = get_le16(si + stainfo::kAssocId);
    hhu(f, "associd: ",
        static_cast<uint8_t>(aid)); // deliberately the low byte only, as it has always been shown
    uint16_t mode = get_le16(si + stainfo::kPhyMode);
    // One byte carries both values, tx in the low four bits and rx in the high four: 0x42 gives tx
    // 2 and rx 4.
    int tx = si[stainfo::kMeshChains] & 0xF, rx = si[stainfo::kMeshChains] >> 4;
    if (display.json) {
        const char *name = phy_mode_name(mode);
        j_string_field(f, "HW mode", name, strlen(name));
        j_open(f, "chainmask (NSS)", '{');
        j_int_field(f, "tx", tx);
        j_int_field(f, "rx", rx);
        j_close(f, '}');
        // Written without j_string, because true and false must stand unquoted to be JSON
        // booleans.
        j_key(f, "256 QAM support");
        put_text(f, si[stainfo::kQam256] ? "true" : "false");
    } else {
        put_text(f, "HW mode: ");
        put_text(f, phy_mode_name(mode));
        put_text(f, " \n");
        put_text(f, "chainmask (NSS) - tx: ");
        put_int(f, tx);
        put_text(f, " rx: ");
        put_int(f, rx);
        put_text(f, " \n");
        put_text(f, si[stainfo::kQam256] ? "256 QAM support: Yes \n" : "256 QAM support: No \n");
    }
    llu(f, "Last rx rate (data): ", s->last_rx_rate);
    hhu(f, "Rx RSSI (data): ", s->rx_rssi);
    llu(f, "Last rx rate (mgmt): ", s->last_mgmt_rx_rate);
    hhu(f, "Rx RSSI (mgmt): ", s->rx_mgmt_rssi);
    llu(f, "Rx Data Bytes: ", s->rx_data_bytes);
    llu(f, "Rx MIC Errors: ", s->rx_mic_errors);
    llu(f, "Rx Decryption errors: ", s->rx_decrypt_errors);
    llu(f, "Rx errors: ", s->rx_errors);
    llu(f, "Last tx rate", s->last_tx_rate);
    llu(f, "Tx Data Packets", s->tx_data_packets);
    llu(f, "Tx Data Bytes", s->tx_data_bytes);
    // Deliberately the drop count, under the label the mesh block has always had.
    llu(f, "Tx failures", s->tx_dropped);
    if (display.json)
        j_close(f, '}');
    else
        put_text(f, "--------------------------------------- \n");
}

} // namespace

extern "C" {

// Settings and scratch space shared by this code: json selects the output form in the helpers,
// mesh adds the mesh block, and mac_text holds the last formatted address. json must not change
// between display_begin and display_end, or opening and closing brackets no longer match.
display_state display;

// Returns a pointer into display.mac_text, which the next call overwrites, so a caller that needs
// two addresses must copy the first. A null mac gives an empty string rather than a null pointer.
const char *macaddr_to_str(const uint8_t *mac)
{
    if (mac == nullptr) {
        display.mac_text[0] = '\0';
        return display.mac_text;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // Each of the six bytes produces three characters, two hex digits and a colon. The last colon
    // is replaced by the terminator, so 18 bytes are written for a text of 17.
    char *p = display.mac_text;
    for (int i = 0; i < 6; i++) {
        *p++ = kHex[mac[i] >> 4];
        *p++ = kHex[mac[i] & 0xF];
        *p++ = i < 5 ? ':' : '\0';
    }
    return display.mac_text;
}

const char *phy_mode_name(unsigned index)
{
    // The unsigned index makes one comparison enough. Numbers from 33 up return
    // "IEEE80211_MODE_11B", so the result is never null.
    return kPhyModes[index < kPhyModeCount ? index : kPhyModeFallback];
}

// Opens the document object that the level displays then fill, and display_end closes it. In text
// mode it writes nothing, so callers can call it in both modes.
void display_begin(FILE *f)
{
    if (!display.json)
        return;
    // Clears whatever nesting an earlier document left behind, so the new one starts without a
    // comma. After j_open depth is 1, the value by which a level display recognises that it needs
    // a key.
    js.depth = 0;
    js.first[0] = true;
    j_open(f, nullptr, '{');
}

// Expects the level displays to have closed all they opened, so that the bracket written here
// belongs to the document object. The newline ends the document, and the flush pushes out bytes
// written since the last level_end.
void display_end(FILE *f)
{
    if (!display.json)
        return;
    j_close(f, '}');
    put_char(f, '\n');
    out_flush();
}

// Writes a complete document with a single "error" member, and does so without looking at
// display.json, so the caller decides when JSON is wanted. It resets the nesting and therefore
// takes the place of a display_begin and display_end pair instead of going between them.
void display_error(FILE *f, const char *text)
{
    js.depth = 0;
    js.first[0] = true;
    j_open(f, nullptr, '{');
    j_string_field(f, "error", text, strlen(text));
    j_close(f, '}');
    put_char(f, '\n');
    out_flush();
}

uint32_t twt_percentage(uint64_t twt_packets, uint64_t all_packets)
{
    // Nothing sent (or received) outside TWT either: 0 % rather than a division by zero.
    if (all_packets == 0)
        return 0;
    // Deliberately 1 % shows as 100 %, as the figure has always been printed; the
    // test is made on the whole quotient, before it is cut to 32 bits.
    uint64_t pct = twt_packets * 100 / all_packets;
    // The division drops the fraction: 5 of 200 packets gives 2, and 1 of 200 gives 0. With 3 of
    // 200 the quotient is 1 and the result is 100.
    return pct == 1 ? 100 : static_cast<uint32_t>(pct);
}

// Prints the access point's totals and, when recursive is non-zero, passes the same flag down so
// that radios, VAPs and stations follow. Each level prints its own lines before its children's.
int aplevel_display_stats(FILE *f, const ap_rec *ap, uint8_t recursive)
{
    if (display.json)
        j_open(f, "access_point", '{');
    plain(f, "AP Level Stats:\n\n");
    // Without a radio the counters are left out altogether, instead of being printed as zeros.
    if (first_radio(ap) == nullptr) {
        plain(f, "WLAN stats:\nNo radio interfaces found\n\n");
        // Closed here, not through level_end: a fifth caller of it made the
        // optimised display about 3 % dearer per station (callgrind).
        if (display.json) {
            // The empty array appears whether or not recursive is set, so a JSON reader can tell
            // an access point without radios from one whose radios were not asked for.
            j_open(f, "radios", '[');
            j_close(f, ']');
            j_close(f, '}');
        }
        out_flush();
        return 0;
    }
    plain(f, "WLAN Stats:\n");
    counters(f, *ap, kTrafficLines<ap_rec>);
    value_or(f, "Resource Utilization (0-255)", ap->util_valid, ap->resource_util);
    avg_rates(f, ap->rates_valid, ap->avg_tx_rate, ap->avg_rx_rate);
    counters(f, *ap, kErrorLines<ap_rec>);
    value_or(f, "Throughput (kbps)", ap->thrput_valid, ap->throughput);
    hhu(f, "Total PER (%)", ap->total_per);
    value_or(f, "PER over configured period (%)", ap->per_period_valid, ap->per_period);
    plain(f, "\n");
    if (recursive)
        children(f, "radios", first_radio(ap), next_radio,
                 [&](const radio_rec *r) { radiolevel_display_stats(f, r, recursive); });
    return level_end(f);
}

// Used both as a child of the access point and on its own. The opening line, the key and the
// nesting depend on that, while the statistics are the same in both cases.
int radiolevel_display_stats(FILE *f, const radio_rec *radio, uint8_t recursive)
{
    const radio_stats &s = radio->s;
    if (display.json) {
        // Depth 1 means the call came directly under the document object, where a member needs a
        // key. Inside the "radios" array the depth is 3, and an array element must not have one.
        j_open(f, js.depth == 1 ? "radio" : nullptr, '{');
        j_string_field(f, "name", s.name, sizeof s.name);
    } else {
        put_text(f, "Radio Level Stats: ");
        put_name(f, s.name, sizeof s.name);
        put_char(f, '\n');
    }
    counters(f, s, kTrafficLines<radio_stats>);
    ac_group(f, "Tx Data Packets per AC:\n", s.tx_data_packets_ac);
    ac_group(f, "Rx Data Packets per AC:\n", s.rx_data_packets_ac);
    value_or(f, "Channel Utilization (0-255)", s.util_valid, s.chan_util);
    llu(f, "Tx Beacon Frames", s.tx_beacon_frames);
    llu(f, "Tx Mgmt Frames", s.tx_mgmt_frames);
    llu(f, "Rx Mgmt Frames", s.rx_mgmt_frames);
    llu(f, "Rx Mgmt Frames dropped(RSSI too low)", s.rx_mgmt_frames_rssi_dropped);
    llu(f, "Tx Ctl Frames", s.tx_ctl_frames);
    llu(f, "Rx Ctl Frames", s.rx_ctl_frames);
    hhu(f, "Rx RSSI", s.rx_rssi);
    counters(f, s, kErrorLines<radio_stats>);
    counters(f, s, kAdmissionLines<radio_stats>);
    hhu(f, "Self BSS chan util", s.self_bss_util);
    hhu(f, "OBSS chan util", s.obss_util);
    // In JSON these lines form their own object. The prefix stays in each key all the same,
    // because keys are built from the full label.
    section(f, "veridium_cycle_counts:\n");
    // The cast makes the low 16 bits a signed number: 0xFFA1 is shown as -95.
    hi(f, "veridium_cycle_cnt: Chan NF (BDF averaged NF_dBm)", static_cast<int16_t>(s.chan_nf));
    u(f, "veridium_cycle_cnt: Tx Frame Cnt", s.cc_tx_frame);
    u(f, "veridium_cycle_cnt: Rx Frame Cnt", s.cc_rx_frame);
    u(f, "veridium_cycle_cnt: Rx Clear Cnt", s.cc_rx_clear);
    u(f, "veridium_cycle_cnt: Cycle Cnt", s.cc_cycle);
    u(f, "veridium_cycle_cnt: Phy Err Cnt", s.cc_phy_err);
    u(f, "veridium_cycle_cnt: Chan Tx Pwr", s.cc_chan_tx_pwr);
    section_end(f);
    if (s.ema_flag) {
        // The group count comes from the record, while the arrays read below hold kEmaGroups
        // entries, so the loop is limited to the smaller of the two.
        int groups = s.ema_group_count < kEmaGroups ? s.ema_group_count : kEmaGroups;
        if (display.json)
            j_open(f, "EMA/MBSSID groups", '[');
        for (int g = 0; g < groups; g++) {
            if (display.json) {
                j_open(f, nullptr, '{');
                j_int_field(f, "group id", g);
            } else if (s.ema_group_count > 1) {
                put_text(f, "EMA/MBSSID stats for group id:");
                put_int(f, g);
                put_text(f, " -------\n");
            }
            // A periodicity of 0 means there is no value to show, so the line reads "<DISABLED>",
            // or null in JSON.
            value_or(f, "Current profile periodicity", s.ema_profile_periodicity[g] != 0,
                     s.ema_profile_periodicity[g]);
            u(f, "Number of Active Vaps", s.ema_active_vaps[g]);
            // The value 255 is the marker for no transmitting VAP and is not printed as an ID. An
            // ID of 0 is valid and is shown.
            value_or(f, "TX Vap ID", s.ema_tx_vap_id[g] != kNoTxVap, s.ema_tx_vap_id[g]);
            if (display.json)
                j_close(f, '}');
        }
        if (display.json)
            j_close(f, ']');
    } else {
        // Without EMA, slot 0 of the per-group array holds the count for the radio. The JSON
        // member then sits directly in the radio object, and there is no group array.
        u(f, "Number of Active Vaps", s.ema_active_vaps[0]);
    }
    value_or(f, "Throughput (kbps)", s.thrput_valid, s.throughput);
    value_or(f, "PER over configured period (%)", s.per_period_valid, s.per_period);
    hhu(f, "Total PER (%)", s.total_per);
    section(f, "Co-located RNR stats:\n");
    u(f, " Created vap:", s.rnr_created_vaps);
    u(f, " Active vap:", s.rnr_active_vaps);
    u(f, " RNR count:", s.rnr_count);
    u(f, " 6GHz SoC status:", s.soc_status_6g);
    section_end(f);
    plain(f, "\n");
    // Without recursive the "vaps" key is missing from JSON, which differs from an empty array for
    // a radio that has none.
    if (recursive)
        children(f, "vaps", first_vap(radio), next_vap,
                 [&](const vap_rec *v) { vaplevel_display_stats(f, v, recursive); });
    return level_end(f);
}

// Prints one VAP with a reference to its radio, so the lines can be placed even when the VAP is
// displayed alone.
int vaplevel_display_stats(FILE *f, const vap_rec *vap, uint8_t recursive)
{
    const vap_stats &s = vap->s;
    const radio_rec *radio = vap_radio(vap);
    if (display.json) {
        j_open(f, js.depth == 1 ? "vap" : nullptr, '{');
        j_string_field(f, "name", s.name, sizeof s.name);
        // A VAP without a radio gets an empty string, so the member is present in both cases. The
        // size 0 ends j_string before it reads a character.
        j_string_field(f, "radio", radio ? radio->s.name : "", radio ? sizeof radio->s.name : 0);
    } else {
        put_text(f, "VAP Level Stats: ");
        put_name(f, s.name, sizeof s.name);
        put_text(f, " (under radio ");
        if (radio != nullptr)
            put_name(f, radio->s.name, sizeof radio->s.name);
        put_text(f, ")\n");
    }
    llu(f, "Tx Data Packets", s.tx_data_packets);
    llu(f, "Tx Data Bytes", s.tx_data_bytes);
    llu(f, "Tx Offer Data Packets", s.tx_offer_data_packets);
    llu(f, "Tx Offer Data Bytes", s.tx_offer_data_bytes);
    llu(f, "Tx Data Payload Bytes", s.tx_data_payload_bytes);
    llu(f, "Tx Eapol Packets", s.tx_eapol_packets);
    llu(f, "Rx Data Packets", s.rx_data_packets);
    llu(f, "Rx Data Bytes", s.rx_data_bytes);
    llu(f, "Rx Data Payload Bytes", s.rx_data_payload_bytes);
    ac_group(f, "Tx Data Packets per AC:\n", s.tx_data_packets_ac);
    ac_group(f, "Rx Data Packets per AC:\n", s.rx_data_packets_ac);
    llu(f, "Tx Unicast Data Packets", s.tx_ucast_data_packets);
    llu(f, "Rx Unicast Data Packets", s.rx_ucast_data_packets);
    llu(f, "Tx Multi/Broadcast Data Packets", s.tx_mbcast_data_packets);
    llu(f, "Rx Multi/Broadcast Data Packets", s.rx_mbcast_data_packets);
    llu(f, "Last Packet Error Rate(PER)", s.last_per);
    // Without stations there is nothing to average, so both lines show "<NO STA>" instead of a
    // rate of 0 that could be taken for a measurement.
    avg_rates(f, s.has_stations, s.avg_tx_rate, s.avg_rx_rate);
    // Derived, not stored: the record counts multicast and broadcast together, and the broadcast
    // part is taken off here.
    llu(f, "Tx multicast Data Packets", mcast_only(s.tx_mbcast_data_packets, s.tx_bcast_data_packets));
    llu(f, "Tx Broadcast Data Packets", s.tx_bcast_data_packets);
    llu(f, "Tx Broadcast Data Bytes", s.tx_bcast_data_bytes);
    llu(f, "Rx multicast Data Packets", mcast_only(s.rx_mbcast_data_packets, s.rx_bcast_data_packets));
    llu(f, "Rx Broadcast Data Packets", s.rx_bcast_data_packets);
    // This sum and the next are totals of counters that also follow on lines of their own, so
    // adding all of these lines up would count the same packets twice.
    llu(f, "Packets Dropped", s.rx_dropped + s.tx_dropped);
    llu(f, "Packets Errored", s.rx_errors + s.tx_failures);
    llu(f, "Rx errors", s.rx_errors);
    llu(f, "Rx Dropped", s.rx_dropped);
    llu(f, "Tx failures", s.tx_failures);
    llu(f, "Tx Dropped", s.tx_dropped);
    llu(f, "Tx Mgmt Failures", s.tx_mgmt_failures);
    llu(f, "Host Discard", s.host_discard);
    llu(f, "Rx MIC Errors", s.rx_mic_errors);
    // These four labels are 39 characters long, beyond the padded width, so the blanks inside them
    // are what lines up their " = " signs. put_key ignores trailing blanks, so the JSON keys are
    // unaffected.
    llu(f, "Last Tx rate for unicast Packets       ", s.last_tx_rate_ucast);
    llu(f, "Last Tx rate for unicast Packets(mcs)  ", s.last_tx_rate_ucast_mcs);
    llu(f, "Last Tx rate for multicast Packets     ", s.last_tx_rate_mcast);
    llu(f, "Last Tx rate for multicast Packets(mcs)", s.last_tx_rate_mcast_mcs);
    u(f, "Total number of offchan TX mgmt frames", s.offchan_tx_mgmt);
    u(f, "Total number of offchan TX data frames", s.offchan_tx_data);
    u(f, "Number of failed offchan TX frames", s.offchan_tx_failed);
    llu(f, "Total beacons sent to fw in SWBA intr", s.swba_beacons);
    llu(f, "Retries", s.retries);
    llu(f, "Tx Mgmt Packets", s.tx_mgmt_packets);
    llu(f, "Rx Mgmt Packets", s.rx_mgmt_packets);
    counters(f, s, kAdmissionLines<vap_stats>);
    llu(f, "Peer delete req", s.peer_delete_req);
    llu(f, "Peer delete resp", s.peer_delete_resp);
    llu(f, "Peer delete all req", s.peer_delete_all_req);
    llu(f, "Peer delete all resp", s.peer_delete_all_resp);
    ac_group(f, "Excessive retries per AC:\n", s.excess_retries_ac);
    llu(f, "Beacon success", s.beacon_success);
    llu(f, "Beacon failed", s.beacon_failed);
    llu(f, "Probe request drops", s.probe_req_drops);
    llu(f, "OOB probe requests", s.oob_probe_reqs);
    llu(f, "Wildcard probe requests drops", s.wildcard_probe_drops);
    llu(f, "FILS enable", static_cast<uint64_t>(s.fils_enable));
    llu(f, "FILS frames sent", s.fils_frames_sent);
    llu(f, "FILS frames sent fail", s.fils_frames_sent_fail);
    section(f, "6GHz stats:\n");
    llu(f, " unsolicited probe response success", s.unsol_probe_success_6g);
    llu(f, " unsolicited probe response failed", s.unsol_probe_failed_6g);
    llu(f, " 20TU probe response status", s.probe_20tu_status_6g);
    llu(f, " 20TU probe response interval", s.probe_20tu_interval_6g);
    section_end(f);
    llu(f, "Non-Tx Profile rollback count when ema_ext enabled", s.nontx_profile_rollback);
    llu(f, "IE Overflow count for Tx/Non-Tx VAP Beacon resource overflow", s.ie_overflow);
    llu(f, "Total number of dpp offchan tx mgmt frames queued", s.dpp_offchan_queued);
    llu(f, "Total number of dpp offchan tx mgmt frames completed", s.dpp_offchan_completed);
    plain(f, "\n");
    if (recursive)
        children(f, "stations", first_sta(vap), next_sta,
                 [&](const sta_rec *st) { nodelevel_display_stats(f, st); });
    return level_end(f);
}

// Lowest level of the tree, hence no recursive flag. It is reached through a VAP's station list or
// called directly for a single station.
int nodelevel_display_stats(FILE *f, const sta_rec *s)
{
    const vap_rec *vap = sta_vap(s);
    const uint8_t *si = s->stainfo;
    if (display.json) {
        j_open(f, js.depth == 1 ? "station" : nullptr, '{');
        // The formatted address has 17 characters. It is copied to the output at once, before
        // another macaddr_to_str call can reuse the shared buffer.
        j_string_field(f, "mac", macaddr_to_str(s->mac), 17);
        j_string_field(f, "vap", vap ? vap->s.name : "", vap ? sizeof vap->s.name : 0);
    } else {
        put_text(f, "Node Level Stats: ");
        put_text(f, macaddr_to_str(s->mac));
        put_text(f, " (under VAP ");
        if (vap != nullptr)
            put_name(f, vap->s.name, sizeof vap->s.name);
        put_text(f, ")\n");
    }
    llu(f, "Tx Data Packets", s->tx_data_packets);
    llu(f, "Tx Data Bytes", s->tx_data_bytes);
    llu(f, "Tx Success Data Packets", s->tx_success_data_packets);
    llu(f, "Tx Success Data Bytes", s->tx_success_data_bytes);
    ac_group(f, "Tx Data Packets per AC:\n", s->tx_data_packets_ac);
    ac_group(f, "Rx Data Packets per AC:\n", s->rx_data_packets_ac);
    llu(f, "Tx Success Unicast Data Packets", s->tx_success_ucast_data_packets);
    mcs_table(f, "TX MCS Stats\n", s->tx_mcs);
    mcs_table(f, "RX MCS Stats\n", s->rx_mcs);
    section(f, "TX OFDMA Stats\n");
    // The counters are unweighted counts per RU size. In JSON they become members such as ru_26 of
    // the tx_ofdma_stats object.
    for (int i = 0; i < kRuSizes; i++)
        colon_line(f, kRuNames[i], static_cast<int>(s->tx_ru[i]));
    section_end(f);
    llu(f, "Tx Success Unicast Data Bytes", s->tx_success_ucast_data_bytes);
    llu(f, "Tx Success Multicast Data Packets", s->tx_success_mcast_data_packets);
    llu(f, "Tx Success Multicast Data Bytes", s->tx_success_mcast_data_bytes);
    llu(f, "Tx Success Broadcast Data Packets", s->tx_success_bcast_data_packets);
    llu(f, "Tx Success Broadcast Data Bytes", s->tx_success_bcast_data_bytes);
    llu(f, "Last Packet Error Rate (PER)", s->last_per);
    llu(f, "Rx Data Packets", s->rx_data_packets);
    llu(f, "Rx Data Bytes", s->rx_data_bytes);
    llu(f, "Rx Unicast   Data Packets", s->rx_ucast_data_packets);
    llu(f, "Rx Unicast   Data Bytes", s->rx_ucast_data_bytes);
    llu(f, "Rx Multicast Data Packets", s->rx_mcast_data_packets);
    llu(f, "Rx Multicast Data Bytes", s->rx_mcast_data_bytes);
    // The flag is fixed to true because the station itself exists, so a rate of 0 is printed as 0
    // and "<NO STA>" cannot appear here.
    avg_rates(f, true, s->avg_tx_rate, s->avg_rx_rate);
    llu(f, "Last tx rate", s->last_tx_rate);
    llu(f, "Last rx rate", s->last_rx_rate);
    llu(f, "Last mgmt rx rate", s->last_mgmt_rx_rate);
    llu(f, "Rx MIC Errors", s->rx_mic_errors);
    llu(f, "Rx Decryption errors", s->rx_decrypt_errors);
    llu(f, "Rx errors", s->rx_errors);
    llu(f, "Packets Queued", s->packets_queued);
    llu(f, "Tx failed", s->tx_failed);
    llu(f, "Host Discard", s->host_discard);
    llu(f, "Tx Mgmt Packets", s->tx_mgmt_packets);
    llu(f, "Rx Mgmt Packets", s->rx_mgmt_packets);
    llu(f, "Rx mpdu count", s->rx_mpdu_count);
    llu(f, "Rx ppdu count", s->rx_ppdu_count);
    llu(f, "Rx retry count", s->rx_retry_count);
    llu(f, "MSDU: Tx failed retry count", s->msdu_tx_failed_retry);
    llu(f, "MSDU: Tx retry count", s->msdu_tx_retry);
    llu(f, "MSDU: Tx multiple retry count", s->msdu_tx_multi_retry);
    // Both lines are left out when the flag is clear, not shown as disabled, so a reader of either
    // form must cope with their absence.
    if (s->ppdu_rate_flag) {
        u(f, "Avg ppdu Tx rate(kbps)", s->avg_ppdu_tx_rate);
        u(f, "Avg ppdu Rx rate(kbps)", s->avg_ppdu_rx_rate);
    }
    llu(f, "Tx Dropped(valid for offload driver)    ", s->tx_dropped);
    hhu(f, "Rx RSSI", s->rx_rssi);
    hhu(f, "Rx MGMT RSSI", s->rx_mgmt_rssi);
    ac_group(f, "Excessive retries per AC:\n", s->excess_retries_ac);
    u(f, "Ack RSSI chain 1", s->ack_rssi[0]);
    u(f, "Ack RSSI chain 2", s->ack_rssi[1]);
    u(f, "Ack RSSI chain 3", s->ack_rssi[2]);
    u(f, "Ack RSSI chain 4", s->ack_rssi[3]);
    // Turns the width code into MHz: 0, 1 and 2 give 20, 40 and 80, while 3 and 4 both give 160.
    // Any other code prints "Band Width: Unknown", without padding or " = ", and null in JSON.
    switch (s->chan_width) {
    case 0:
        u(f, "Band Width", 20);
        break;
    case 1:
        u(f, "Band Width", 40);
        break;
    case 2:
        u(f, "Band Width", 80);
        break;
    case 3:
    case 4:
        u(f, "Band Width", 160);
        break;
    default:
        text(f, "Band Width", nullptr);
        break;
    }
    // A station counts as capable if either its HT or its VHT capabilities say so.
    int stbc_tx = ((s->ht_cap & 0x80) || (s->vht_cap & 0x80)) ? 1 : 0;
    // The receive masks cover several bits, and any of them set is reported as 1. An ht_cap of
    // 0x180 gives tx 1 from bit 0x80 and rx 1 from bit 0x100.
    int stbc_rx = ((s->ht_cap & 0x300) || (s->vht_cap & 0x700)) ? 1 : 0;
    tx_rx(f, "stbc                            ", stbc_tx, stbc_rx);
    // Same split as in the mesh block, low four bits for tx and high four for rx, but read from a
    // different offset of stainfo.
    tx_rx(f, "chainmask (NSS)                 ", si[stainfo::kChains] & 0xF, si[stainfo::kChains] >> 4);
    llu(f, "Tx packets for last one second ", s->tx_packets_last_sec);
    llu(f, "Tx bytes for last one second", s->tx_bytes_last_sec);
    llu(f, "Rx packets for last one second ", s->rx_packets_last_sec);
    llu(f, "Rx bytes for last one second", s->rx_bytes_last_sec);
    u(f, "TWT event type ", s->twt_event_type);
    u(f, "TWT flow ID ", s->twt_flow_id);
    // The three flags share one word, starting at the lowest bit. A value of 0x5 prints broadcast
    // 1, trigger 0 and announcement 1.
    u(f, "Broadcast TWT  ", s->twt_flags & 0x1);
    u(f, "TWT Trigger ", (s->twt_flags >> 1) & 0x1);
    u(f, "TWT Announcement ", (s->twt_flags >> 2) & 0x1);
    u(f, "TWT Dialog ID", s->twt_dialog_id);
    u(f, "TWT Wake duration (us)", s->twt_wake_duration);
    u(f, "TWT Wake interval (us)", s->twt_wake_interval);
    u(f, "TWT SP offset (us)", s->twt_sp_offset);
    // Measured against successfully sent packets, not against all "Tx Data Packets" shown at the
    // top of this output.
    u(f, "Percentage of TX pkt in TWT session",
      twt_percentage(s->twt_tx_packets, s->tx_success_data_packets));
    u(f, "Percentage of RX pkt in TWT session", twt_percentage(s->twt_rx_packets, s->rx_data_packets));
    plain(f, "\n");
    // Has to come before level_end, which closes the station object and flushes the buffer.
    if (display.mesh)
        mesh_block(f, s);
    return level_end(f);
}

} // extern "C"

// The display as text: labels padded to 31 columns, one value a line.
#include "display_out.h"
#include "display_sink.h"

namespace {

// Writes the display's text form into the shared buffer `out` and offers it to the display code as
// the table kTextSink. A value line takes two steps: put_prefix reserves room for the whole line
// and moves out.n past the label and " = ", then its caller writes the value at out.b + out.n and
// moves out.n again. Headings and the mesh and EMA lines go out piece by piece through put_text,
// put_int and the like.
constexpr size_t kLabelWidth = 31;
constexpr const char kSpaces[] = "                                "; // 32 blanks
static_assert(sizeof kSpaces - 1 >= kLabelWidth);

// "%-*s = ": the label padded with blanks to kLabelWidth, with room for
// value_room bytes after it. Labels are the display's own constants, far
// shorter than the buffer.
void put_prefix(FILE *f, const char *label, size_t value_room)
{
    size_t n = strlen(label);
    // Asks for n + 31 + 3 + value_room, enough for a label shorter or longer than the column, so
    // the caller can write its value without a second out_room call.
    char *p = out_room(f, n + kLabelWidth + 3 + value_room);
    memcpy(p, kSpaces, kLabelWidth);
    // The label overwrites the front of the 31 blanks: 10 characters leave 21 blanks and put " = "
    // at offset 31, while 40 characters run on and put it at 40.
    memcpy(p, label, n);
    if (n < kLabelWidth)
        n = kLabelWidth;
    memcpy(p + n, " = ", 3);
    out.n += n + 3;
}

void number(FILE *f, const char *label, uint64_t v)
{
    put_prefix(f, label, kNumMax + 1);
    char *p = out.b + out.n;
    size_t n = put_u64(p, v);
    p[n] = '\n';
    out.n += n + 1;
}

void signed_number(FILE *f, const char *label, int64_t v)
{
    put_prefix(f, label, kNumMax + 1);
    char *p = out.b + out.n;
    size_t n = put_i64(p, v);
    p[n] = '\n';
    out.n += n + 1;
}

void absent(FILE *f, const char *label, const char *word)
{
    if (word == nullptr) { // the value is not known at all
        put_text(f, label);
        put_text(f, ": Unknown\n");
        return;
    }
    size_t n = strlen(word);
    put_prefix(f, label, n + 1);
    memcpy(out.b + out.n, word, n);
    out.b[out.n + n] = '\n';
    out.n += n + 1;
}

// Not padded to the column: "label: 5". Here n is the running length of the line, and out.n moves
// once, when the line is complete.
void count(FILE *f, const char *label, int v)
{
    size_t n = strlen(label);
    char *p = out_room(f, n + 2 + kNumMax + 1);
    memcpy(p, label, n);
    p[n++] = ':';
    p[n++] = ' ';
    n += put_i64(p + n, v);
    p[n++] = '\n';
    out.n += n;
}

void tx_rx(FILE *f, const char *label, int tx, int rx)
{
    put_text(f, label);
    put_text(f, "tx(");
    put_int(f, tx);
    put_text(f, ") rx(");
    put_int(f, rx);
    put_text(f, ")\n");
}

void section(FILE *f, const char *heading)
{
    put_text(f, heading);
}

void nothing(FILE *) {}
void nothing_under(FILE *, const char *) {}

// The opening parenthesis that matches the ")" must come from one of the titles. With neither a
// name nor a parent title no newline is added after the title.
void level_open(FILE *f, const display_head *h)
{
    put_text(f, h->title);
    if (h->name != nullptr)
        put_name(f, h->name, h->name_size);
    if (h->parent_title != nullptr) {
        put_text(f, h->parent_title);
        if (h->parent != nullptr)
            put_name(f, h->parent, h->parent_size);
        put_text(f, ")\n");
    } else if (h->name != nullptr) {
        put_char(f, '\n');
    }
}

void ema_group_open(FILE *f, int group, bool headed)
{
    if (!headed)
        return;
    put_text(f, "EMA/MBSSID stats for group id:");
    put_int(f, group);
    put_text(f, " -------\n");
}

void mesh_open(FILE *f, const char *mac)
{
    put_text(f, "\n ------ mesh stats for ");
    put_text(f, mac);
    put_text(f, " ------\n");
}

void mesh_modes(FILE *f, const char *hw_mode, int tx_chains, int rx_chains, bool qam256)
{
    put_text(f, "HW mode: ");
    put_text(f, hw_mode);
    put_text(f, " \n");
    put_text(f, "chainmask (NSS) - tx: ");
    put_int(f, tx_chains);
    put_text(f, " rx: ");
    put_int(f, rx_chains);
    put_text(f, " \n");
    put_text(f, qam256 ? "256 QAM support: Yes \n" : "256 QAM support: No \n");
}

void mesh_close(FILE *f)
{
    put_text(f, "--------------------------------------- \n");
}

} // namespace

const display_sink kTextSink = {
    .number = number,
    .signed_number = signed_number,
    .absent = absent,
    .count = count,
    .tx_rx = tx_rx,
    .section = section,
    .close = nothing,
    .plain = put_text,
    .level_open = level_open,
    .list_open = nothing_under,
    .list_close = nothing,
    .ema_group_open = ema_group_open,
    .mesh_open = mesh_open,
    .mesh_modes = mesh_modes,
    .mesh_close = mesh_close,
    .begin = nothing,
    .end = nothing,
};

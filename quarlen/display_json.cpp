// The display as one JSON document (-j): keys derived from the text's labels,
// so that they stay stable with it.
#include "display_out.h"
#include "display_sink.h"

namespace {

constexpr int kJsonDepth = 16;

struct json_state {
    int depth;              // open objects and arrays
    bool first[kJsonDepth]; // nothing written yet at that depth
};
json_state js = {0, {true}}; // a display called on its own starts a fresh value

// The label in snake case: lower-case letters and digits, every other run of
// characters one "_", "%" as "pct", nothing leading or trailing.
void put_key(FILE *f, const char *label)
{
    bool sep = false, any = false;
    for (const char *c = label; *c != '\0'; c++) {
        char ch = *c;
        const char *word = nullptr;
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
        if (word != nullptr)
            sep = true;
        if (sep && any)
            put_char(f, '_');
        put_text(f, word != nullptr ? word : one);
        any = true;
        sep = word != nullptr;
    }
}

void j_sep(FILE *f)
{
    if (!js.first[js.depth])
        put_char(f, ',');
    js.first[js.depth] = false;
}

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
    if (js.depth < kJsonDepth - 1)
        js.depth++;
    js.first[js.depth] = true;
}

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

void number(FILE *f, const char *label, uint64_t v)
{
    j_key(f, label);
    out.n += put_u64(out_room(f, kNumMax), v);
}

void signed_number(FILE *f, const char *label, int64_t v)
{
    j_int_field(f, label, v);
}

void absent(FILE *f, const char *label, const char *)
{
    j_key(f, label);
    put_text(f, "null");
}

void count(FILE *f, const char *label, int v)
{
    j_int_field(f, label, v);
}

void tx_rx(FILE *f, const char *label, int tx, int rx)
{
    j_open(f, label, '{');
    j_int_field(f, "tx", tx);
    j_int_field(f, "rx", rx);
    j_close(f, '}');
}

void section(FILE *f, const char *heading)
{
    j_open(f, heading, '{');
}

void close_object(FILE *f)
{
    j_close(f, '}');
}

void text_only(FILE *, const char *) {}

void level_open(FILE *f, const display_head *h)
{
    j_open(f, h->listed && js.depth != 1 ? nullptr : h->key, '{');
    if (h->name_key != nullptr)
        j_string_field(f, h->name_key, h->name, h->name_size);
    if (h->parent_key != nullptr)
        j_string_field(f, h->parent_key, h->parent ? h->parent : "", h->parent ? h->parent_size : 0);
}

void list_open(FILE *f, const char *key)
{
    j_open(f, key, '[');
}

void list_close(FILE *f)
{
    j_close(f, ']');
}

void ema_group_open(FILE *f, int group, bool)
{
    j_open(f, nullptr, '{');
    j_int_field(f, "group id", group);
}

void mesh_open(FILE *f, const char *)
{
    j_open(f, "mesh", '{');
}

void mesh_modes(FILE *f, const char *hw_mode, int tx_chains, int rx_chains, bool qam256)
{
    j_string_field(f, "HW mode", hw_mode, strlen(hw_mode));
    tx_rx(f, "chainmask (NSS)", tx_chains, rx_chains);
    j_key(f, "256 QAM support");
    put_text(f, qam256 ? "true" : "false");
}

void begin(FILE *f)
{
    js.depth = 0;
    js.first[0] = true;
    j_open(f, nullptr, '{');
}

void end(FILE *f)
{
    j_close(f, '}');
    put_char(f, '\n');
}

} // namespace

const display_sink kJsonSink = {
    .number = number,
    .signed_number = signed_number,
    .absent = absent,
    .count = count,
    .tx_rx = tx_rx,
    .section = section,
    .close = close_object,
    .plain = text_only,
    .level_open = level_open,
    .list_open = list_open,
    .list_close = list_close,
    .ema_group_open = ema_group_open,
    .mesh_open = mesh_open,
    .mesh_modes = mesh_modes,
    .mesh_close = close_object,
    .begin = begin,
    .end = end,
};

void json_error_document(FILE *f, const char *text)
{
    begin(f);
    j_string_field(f, "error", text, strlen(text));
    end(f);
}

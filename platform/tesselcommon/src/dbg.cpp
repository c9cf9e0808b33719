// Log modules: named level holders and the line writer.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "tesselcommon.h"

// Callers reach the level as the record's third 32-bit word.
static_assert(offsetof(dbgModule, Level) == 8, "level must be the third 32-bit word");

namespace {

constexpr uint32_t kDefaultLevel = 1;
constexpr char kAllModules[] = "all";
constexpr size_t kSettingsMax = 64;

struct LevelSetting {
    char Name[DBG_MODULE_NAME_MAX + 1];
    uint32_t Level;
};

struct DbgState {
    int Initialised;
    const char *Tag;
    dbgModule *Modules; // list in creation order
    dbgModule *Last;
    uint32_t Count;
    LevelSetting Settings[kSettingsMax];
    size_t SettingCount;
    int HaveAll;
    uint32_t AllLevel;
};

DbgState dbgS;

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Parses "name=level"; false for anything else (the item is then ignored).
bool parseItem(std::string_view item, LevelSetting &out)
{
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view name = trimmed(item.substr(0, eq));
    std::string_view value = trimmed(item.substr(eq + 1));
    if (name.empty() || name.size() > DBG_MODULE_NAME_MAX || value.empty() || value.size() > 9)
        return false;
    uint32_t level = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        level = level * 10 + static_cast<uint32_t>(c - '0');
    }
    memcpy(out.Name, name.data(), name.size());
    out.Name[name.size()] = '\0';
    out.Level = level;
    return true;
}

void readSettings(const char *text)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        LevelSetting s{};
        if (!parseItem(item, s))
            continue;
        if (strcmp(s.Name, kAllModules) == 0) {
            dbgS.HaveAll = 1;
            dbgS.AllLevel = s.Level;
            continue;
        }
        size_t i = 0;
        while (i < dbgS.SettingCount && strcmp(dbgS.Settings[i].Name, s.Name) != 0)
            i++;
        if (i == dbgS.SettingCount) {
            if (dbgS.SettingCount == kSettingsMax)
                continue;
            dbgS.SettingCount++;
        }
        dbgS.Settings[i] = s;
    }
}

uint32_t levelFor(const char *name)
{
    for (size_t i = 0; i < dbgS.SettingCount; i++)
        if (strcmp(dbgS.Settings[i].Name, name) == 0)
            return dbgS.Settings[i].Level;
    return dbgS.HaveAll ? dbgS.AllLevel : kDefaultLevel;
}

// The common line (text with plain %d, %i, %u, %x, %s and %%) written without
// vsnprintf, which costs several times more. Returns the length written at
// out (without terminator), or -1 for anything else or a text that does not
// fit in room bytes with its terminator; the caller then formats it the
// general way, with the same result.
int formatPlain(char *out, size_t room, const char *format, va_list ap)
{
    size_t n = 0;
    auto put = [&](const char *text, size_t len) {
        if (len >= room - n)
            return false;
        memcpy(out + n, text, len);
        n += len;
        return true;
    };
    for (const char *p = format; *p;) {
        const char *pct = strchr(p, '%');
        size_t plain = pct ? static_cast<size_t>(pct - p) : strlen(p);
        if (!put(p, plain))
            return -1;
        if (!pct)
            break;
        char digits[12];
        char *end = digits + sizeof digits;
        char *d = end;
        switch (pct[1]) {
        case '%':
            if (!put("%", 1))
                return -1;
            break;
        case 's': {
            const char *text = va_arg(ap, const char *);
            if (!text || !put(text, strlen(text)))
                return -1;
            break;
        }
        case 'd':
        case 'i': {
            int v = va_arg(ap, int);
            unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            do
                *--d = static_cast<char>('0' + u % 10);
            while (u /= 10);
            if (v < 0)
                *--d = '-';
            if (!put(d, static_cast<size_t>(end - d)))
                return -1;
            break;
        }
        case 'u':
        case 'x': {
            unsigned u = va_arg(ap, unsigned);
            unsigned base = pct[1] == 'u' ? 10 : 16;
            do
                *--d = "0123456789abcdef"[u % base];
            while (u /= base);
            if (!put(d, static_cast<size_t>(end - d)))
                return -1;
            break;
        }
        default:
            return -1;
        }
        p = pct + 2;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

} // namespace

extern "C" void dbgInit1(const struct dbgOptions *Options)
{
    if (dbgS.Initialised)
        return;
    dbgS.Initialised = 1;
    if (!Options)
        return;
    dbgS.Tag = Options->Tag;
    const char *text = Options->LevelsName ? getenv(Options->LevelsName) : nullptr;
    if (!text)
        return;
    readSettings(text);
    // Modules made before the settings were read take them now.
    for (dbgModule *m = dbgS.Modules; m; m = m->Next)
        m->Level = levelFor(m->Name);
}

extern "C" struct dbgModule *dbgModuleFind(const char *Name)
{
    char name[DBG_MODULE_NAME_MAX + 1];
    snprintf(name, sizeof name, "%s", Name ? Name : "");
    for (dbgModule *m = dbgS.Modules; m; m = m->Next)
        if (strcmp(m->Name, name) == 0)
            return m;
    auto *m = static_cast<dbgModule *>(calloc(1, sizeof(dbgModule)));
    char *copy = strdup(name);
    if (!m || !copy) {
        // A log handle must never be null: without memory there is nothing sane left to do.
        fprintf(stderr, "%s: out of memory\n", __func__);
        abort();
    }
    m->Magic = DBG_MODULE_MAGIC;
    m->Index = dbgS.Count++;
    m->Level = levelFor(copy);
    m->Name = copy;
    if (dbgS.Last)
        dbgS.Last->Next = m;
    else
        dbgS.Modules = m;
    dbgS.Last = m;
    return m;
}

// Parenthesised: the header's Dbgf macro tests the level before calling this.
extern "C" void(Dbgf)(struct dbgModule *Module, int Level, const char *Format, ...)
{
    uint32_t limit = Module ? Module->Level : kDefaultLevel;
    uint32_t level = Level < 0 ? 0 : static_cast<uint32_t>(Level);
    if (level > limit || !Format)
        return;

    // Most lines fit the stack buffer: one formatting run and no allocation.
    char small[512];
    size_t head = 0;
    auto prefix = [&](const char *text, size_t len) {
        len = std::min(len, sizeof small / 2 - head); // a prefix never fills the buffer
        memcpy(small + head, text, len);
        head += len;
    };
    if (dbgS.Tag) {
        prefix(dbgS.Tag, strlen(dbgS.Tag));
        prefix(" ", 1);
    }
    if (Module) {
        prefix(Module->Name, strlen(Module->Name));
        prefix(": ", 2);
    }
    char *line = small;
    size_t size = sizeof small;
    std::string big;
    va_list ap;
    va_start(ap, Format);
    va_list again;
    va_copy(again, ap);
    va_list plain;
    va_copy(plain, ap);
    int n = formatPlain(small + head, size - head, Format, plain);
    va_end(plain);
    if (n < 0)
        n = vsnprintf(small + head, size - head, Format, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    // Room for the text, an added newline and the terminator.
    if (head + static_cast<size_t>(n) + 2 > size) {
        big.assign(small, head);
        big.resize(head + static_cast<size_t>(n) + 2);
        line = big.data();
        size = big.size();
        vsnprintf(line + head, size - head, Format, again);
    }
    va_end(again);
    size_t len = head + static_cast<size_t>(n);
    if (len >= size)
        len = size - 1;
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    // One write per line keeps lines whole when several processes share the stream.
    fwrite(line, 1, len, stderr);
    fflush(stderr);
}

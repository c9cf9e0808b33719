// Token splitting for the comma lists of the configuration.
#include <string.h>

#include "tesselcommon.h"

static bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Cuts Text at each Token and stores the pieces, trimmed and terminated, in consecutive slots of
// SlotSize bytes; returns the number stored. Blank pieces take no slot: " a,, b" split at ','
// gives "a" and "b". A piece longer than SlotSize - 1 is cut short, and pieces beyond MaxTokens
// are dropped.
extern "C" int splitByToken(const char *Text, int MaxTokens, int SlotSize, void *Slots, char Token)
{
    if (!Text || !Slots || MaxTokens <= 0 || SlotSize <= 0)
        return 0;
    char *slots = static_cast<char *>(Slots);
    int count = 0;
    const char *p = Text;
    while (*p && count < MaxTokens) {
        const char *end = strchr(p, Token);
        if (!end)
            end = p + strlen(p);
        const char *b = p;
        const char *e = end;
        while (b < e && isBlank(*b))
            b++;
        while (e > b && isBlank(e[-1]))
            e--;
        if (e > b) {
            size_t len = static_cast<size_t>(e - b);
            size_t room = static_cast<size_t>(SlotSize) - 1;
            if (len > room)
                len = room;
            char *slot = slots + static_cast<size_t>(count) * static_cast<size_t>(SlotSize);
            memcpy(slot, b, len);
            slot[len] = '\0';
            count++;
        }
        // This piece ended at the terminator; stepping past it would leave the text.
        if (!*end)
            break;
        p = end + 1;
    }
    return count;
}

// Configuration profile: INI-style lookups, the file scanned anew each time.
#include "profile.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module.h"

extern "C" {
profileState profileS;
const profileOpt profileOpts[6] = {
    {"MAIN", ""}, {"WLAN", ""}, {"LOG", ""}, {"INTERFACE", ""}, {"PLUGIN", ""}, {"MC", ""},
};
}

namespace {

constexpr size_t kValueMax = 1023; // longer values are cut
constexpr char kEmptyValue[] = "";
constexpr char kMsgBadParams[] = "Invalid parameters: ModuleID %d, Element %p\n";

bool isBlank(int c)
{
    return c == ' ' || c == '\t';
}

// Character scanner over one open file; Cur is the character under the cursor.
struct Scanner {
    FILE *File;
    int Cur;

    void next() { Cur = getc(File); }
    void skipBlanks()
    {
        while (isBlank(Cur))
            next();
    }
    // Moves to the first character of the next line.
    void skipLine()
    {
        while (Cur != '\n' && Cur != EOF)
            next();
        if (Cur == '\n')
            next();
    }
    // Matches Name against the text at the cursor, blanks ignored on both
    // sides and letter case ignored; leaves the cursor on the first non-blank
    // character after the match.
    bool match(const char *Name)
    {
        for (const char *w = Name; *w; w++) {
            if (isBlank(static_cast<unsigned char>(*w)))
                continue;
            skipBlanks();
            if (Cur == '\n' || Cur == EOF)
                return false;
            if (toupper(Cur) != toupper(static_cast<unsigned char>(*w)))
                return false;
            next();
        }
        skipBlanks();
        return true;
    }
    bool findSection(const char *Section)
    {
        next();
        while (Cur != EOF) {
            skipBlanks();
            if (Cur == '[') {
                next();
                if (match(Section) && Cur == ']') {
                    skipLine();
                    return true;
                }
            }
            skipLine();
        }
        return false;
    }
    // Leaves the cursor on the '=' of Key's line within the current section.
    bool findKey(const char *Key)
    {
        while (Cur != EOF) {
            if (Cur == '[')
                return false; // a header in column one ends the section
            skipBlanks();
            if (Cur != ';' && match(Key) && Cur == '=')
                return true;
            skipLine();
        }
        return false;
    }
    // Reads the value after '=' into Out (kValueMax characters at most).
    void readValue(char *Out)
    {
        size_t len = 0;
        next();
        skipBlanks();
        while (Cur != ';' && Cur != '\n' && Cur != EOF) {
            int c = Cur;
            if (c == '\\') {
                next();
                if (Cur == EOF)
                    break;
                c = Cur == 'n' ? '\n' : Cur == 't' ? '\t' : Cur;
            }
            if (len < kValueMax)
                Out[len++] = static_cast<char>(c);
            next();
        }
        while (len && isBlank(static_cast<unsigned char>(Out[len - 1])))
            len--;
        Out[len] = '\0';
    }
};

} // namespace

extern "C" void profileInit(const char *File)
{
    if (profileS.Initialised)
        return;
    profileS.Initialised = 1;
    profileS.File = File;
    profileS.DbgModule = dbgModuleFind("profile");
    Dbgf(profileS.DbgModule, DBG_LVL_TRACE, "%s: File %s", __func__, File ? File : "(null)");
}

namespace {

// Only a regular file is a profile: a FIFO or a device at that path would
// block or never end the scan, so it reads as a file that cannot be opened.
FILE *openRegular(const char *File)
{
    int fd = open(File, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

} // namespace

extern "C" const char *profileGetString(const char *File, const char *Section, const char *Key,
                                        const char *Default)
{
    if (!File || !Section || !Key)
        return Default;
    Scanner s{openRegular(File), 0};
    if (!s.File)
        return Default;
    char value[kValueMax + 1];
    bool found = s.findSection(Section) && s.findKey(Key);
    if (found)
        s.readValue(value);
    fclose(s.File);
    if (!found)
        return Default;
    char *copy = strdup(value);
    return copy ? copy : Default;
}

extern "C" const char *profileGetOpts(uint32_t ModuleID, const char *Element, const profileDefault *Defaults)
{
    MD_ASSERT(!(ModuleID >= mdModuleID_MaxNum || !Element), 86, kMsgBadParams, ModuleID,
              static_cast<const void *>(Element));
    const profileOpt &opt = profileOpts[ModuleID];
    const char *v = profileGetString(profileS.File, opt.Section, Element, opt.Default);
    if (v && v[0])
        return v;
    if (v && v != opt.Default)
        free(const_cast<char *>(v));
    for (const profileDefault *d = Defaults; d && d->Name; d++)
        if (strcmp(d->Name, Element) == 0)
            return d->Value ? d->Value : kEmptyValue;
    return kEmptyValue;
}

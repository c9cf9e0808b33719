// Configuration lookups against small files, one case per file shape.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "module.h"
#include "profile.h"

namespace {

// The entry with a null name ends the list. NoValue has a name but a null value, and a lookup that
// falls back to it must give an empty string instead of null.
const profileDefault kInterfaceDefaults[] = {
    {"SwitchLanVid", "1"}, {"SwitchCpuPort", "6"}, {"SwitchDeviceId", "0"},
    {"NoValue", nullptr},  {nullptr, nullptr},
};

struct LookupCase {
    const char *What;
    const char *File; // null: no configuration file
    uint32_t Module;
    const char *Key;
    std::string Want;
};

// Names in the file match without regard to case or blanks, while names in the defaults must match
// exactly, so "switchcpuport" finds no default. In the escapes row, a\;b\\c\td\n is read as a;b\c,
// a tab, d and a newline. The last row has no text here, because Lookups writes its file
// separately: 1500 characters that come back as 1023.
const LookupCase kLookupCases[] = {
    {"no file", nullptr, mdModuleID_Interface, "SwitchCpuPort", "6"},
    {"value with comment", "[INTERFACE]\nSwitchCpuPort = 5 ; cpu\n", 3, "SwitchCpuPort", "5"},
    {"empty value falls back", "[INTERFACE]\nSwitchCpuPort=\n", 3, "SwitchCpuPort", "6"},
    {"blank value falls back", "[INTERFACE]\nSwitchCpuPort =   ; none\n", 3, "SwitchCpuPort", "6"},
    {"case and blanks in names", "[interface]\nswitch cpu port = 7\n", 3, "SwitchCpuPort", "7"},
    {"blanks in the header", "  [ inter face ]  trailing\nSwitchCpuPort=4\n", 3, "SwitchCpuPort", "4"},
    {"blanks in the wanted key", "[INTERFACE]\nNon Snoop Bridge = br0\n", 3, "NonSnoopBridge", "br0"},
    {"longer key is another key", "[INTERFACE]\nNonSnoopBridges=br0\n", 3, "NonSnoopBridge", ""},
    {"longer section is another section", "[INTERFACEX]\nSwitchCpuPort=2\n", 3, "SwitchCpuPort", "6"},
    {"only the first same-named section", "[INTERFACE]\nOther=1\n[MC]\nx=1\n[INTERFACE]\nSwitchCpuPort=9\n",
     3, "SwitchCpuPort", "6"},
    {"indented header does not end the section", "[INTERFACE]\n  [MC]\nSwitchCpuPort=3\n", 3, "SwitchCpuPort",
     "3"},
    {"column-one header ends the section", "[INTERFACE]\n[MC]\nSwitchCpuPort=3\n", 3, "SwitchCpuPort", "6"},
    {"other module's section", "[INTERFACE]\nKey=i\n[MC]\nKey=m\n", mdModuleID_MC, "Key", "m"},
    {"text before the first section is not a section", "SwitchCpuPort=1\n[INTERFACE]\n", 3, "SwitchCpuPort",
     "6"},
    {"comment lines", "[INTERFACE]\n;SwitchCpuPort=1\n  ; SwitchCpuPort=2\nSwitchCpuPort=3\n", 3,
     "SwitchCpuPort", "3"},
    {"CR LF keeps the carriage return", "[INTERFACE]\r\nSwitchCpuPort = 5\r\n", 3, "SwitchCpuPort", "5\r"},
    {"backslash continues the value", "[INTERFACE]\nWifiDevice = kev0, kev1\\\nkev2\n", 3, "WifiDevice",
     "kev0, kev1\nkev2"},
    {"escapes", "[INTERFACE]\nK=a\\;b\\\\c\\td\\n\n", 3, "K", "a;b\\c\td\n"},
    {"trailing blanks and escaped tab dropped", "[INTERFACE]\nK=v \\t \t\n", 3, "K", "v"},
    {"last line without newline", "[INTERFACE]\nSwitchCpuPort=8", 3, "SwitchCpuPort", "8"},
    {"backslash at end of file", "[INTERFACE]\nK=ab\\", 3, "K", "ab"},
    {"key without '=' is skipped", "[INTERFACE]\nSwitchCpuPort 4\nSwitchCpuPort=5\n", 3, "SwitchCpuPort",
     "5"},
    {"no section", "[MC]\nSwitchCpuPort=1\n", 3, "SwitchCpuPort", "6"},
    {"default with null value", "[INTERFACE]\n", 3, "NoValue", ""},
    {"key nobody defaults", "[INTERFACE]\n", 3, "Unknown", ""},
    {"defaults are case-sensitive", "[INTERFACE]\n", 3, "switchcpuport", ""},
    {"long value cut", nullptr, 3, "Long", std::string(1023, 'x')},
};

// Replaces an existing file of that name. Binary mode keeps the CR LF cases byte for byte.
std::string writeFile(const std::string &Name, const std::string &Text)
{
    std::string path = testing::TempDir() + "/" + Name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(Text.data(), 1, Text.size(), f);
        fclose(f);
    }
    return path;
}

// Looks Key up and frees the result when it is a heap copy of a file value.
std::string lookup(uint32_t Module, const char *Key, const profileDefault *Defaults)
{
    const char *got = profileGetOpts(Module, Key, Defaults);
    if (!got)
        return "<null>";
    // Copied before the memory is released below.
    std::string value(got);
    // An empty result counts as a constant and is not freed.
    bool isDefault = !got[0];
    // Compares addresses, not text: a "6" read from the file is a heap copy that must be freed,
    // though it reads the same as the default "6".
    for (const profileDefault *d = Defaults; d && d->Name; d++)
        isDefault |= got == d->Value;
    if (!isDefault)
        free(const_cast<char *>(got));
    return value;
}

// Every row reuses one file name, so each write replaces the file of the row before.
TEST(Profile, Lookups)
{
    const std::string longFile = "[INTERFACE]\nLong = " + std::string(1500, 'x') + "\nAfter=1\n";
    for (const LookupCase &c : kLookupCases) {
        std::string path;
        if (c.File)
            path = writeFile("profile_case.conf", c.File);
        else if (std::string(c.What) == "long value cut")
            path = writeFile("profile_case.conf", longFile);
        // File borrows the characters of path, so path has to live until the lookup is done. An
        // empty path means that no file is configured.
        profileS.File = path.empty() ? nullptr : path.c_str();
        EXPECT_EQ(lookup(c.Module, c.Key, kInterfaceDefaults), c.Want) << c.What;
    }
    // The last path no longer exists here, so the pointer to it must not stay behind for other
    // tests.
    profileS.File = nullptr;
}

// EXPECT_EQ on two char pointers compares addresses, so these checks ask for the very default that
// was passed in, not a copy. A value found in the file is a new block that the caller frees.
TEST(Profile, MissingFileAndNullArgumentsGiveTheDefault)
{
    const char *def = "d";
    EXPECT_EQ(profileGetString("/nonexistent/vorlind.conf", "INTERFACE", "K", def), def);
    std::string path = writeFile("profile_args.conf", "[S]\nK=v\n");
    EXPECT_EQ(profileGetString(nullptr, "S", "K", def), def);
    EXPECT_EQ(profileGetString(path.c_str(), nullptr, "K", def), def);
    EXPECT_EQ(profileGetString(path.c_str(), "S", nullptr, def), def);
    EXPECT_EQ(profileGetString(path.c_str(), "S", "Other", def), def);
    const char *v = profileGetString(path.c_str(), "S", "K", def);
    EXPECT_STREQ(v, "v");
    EXPECT_NE(v, def);
    free(const_cast<char *>(v));
}

// A FIFO would block the lookup until a writer came; a directory reads as
// nothing. Both give the default, as a missing file does.
TEST(Profile, PathThatIsNoRegularFileGivesTheDefault)
{
    // Used for the path it returns; the regular file is removed again so that the FIFO can take
    // its name.
    std::string fifo = writeFile("profile_fifo.conf", "");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Cuts off the file name, which leaves the temporary directory as the path to try.
    std::string dir = fifo.substr(0, fifo.rfind('/'));
    const char *def = "d";
    EXPECT_EQ(profileGetString(fifo.c_str(), "INTERFACE", "K", def), def);
    EXPECT_EQ(profileGetString(dir.c_str(), "INTERFACE", "K", def), def);
    unlink(fifo.c_str());
}

// The same path gives 10 and then 20 after the file is rewritten, so no value may be kept between
// lookups.
TEST(Profile, FileIsReadAgainForEveryLookup)
{
    std::string path = writeFile("profile_reread.conf", "[INTERFACE]\nSwitchLanVid=10\n");
    profileS.File = path.c_str();
    EXPECT_EQ(lookup(3, "SwitchLanVid", kInterfaceDefaults), "10");
    writeFile("profile_reread.conf", "[INTERFACE]\nSwitchLanVid=20\n");
    EXPECT_EQ(lookup(3, "SwitchLanVid", kInterfaceDefaults), "20");
    profileS.File = nullptr;
    // With neither a file nor a list of defaults the result is an empty string, not null.
    EXPECT_EQ(lookup(3, "SwitchLanVid", nullptr), "");
}

} // namespace

namespace {

// The shipped sample must read back as documented in it.
TEST(Profile, SampleConfigurationReadsBack)
{
    profileS.File = VORLIND_SAMPLE_CONF;
    struct Case {
        const char *Key;
        const char *Want;
    } cases[] = {
        {"NonSnoopBridge", ""},       {"BlockedInterface", ""},
        {"WifiDevice", "kev0, kev1"}, {"SwitchDevice", "eth1, eth2, eth3, eth4"},
        {"SwitchLanVid", "1"},        {"SwitchCpuPort", "6"},
        {"SwitchDeviceId", "0"},
    };
    // An empty list, so a value has to come from the sample itself. With the usual defaults a
    // missing SwitchLanVid would still give "1" and the check would pass unnoticed.
    const profileDefault none[] = {{nullptr, nullptr}};
    for (const Case &c : cases)
        EXPECT_EQ(lookup(mdModuleID_Interface, c.Key, none), c.Want) << c.Key;
    profileS.File = nullptr;
}

} // namespace

// The INTERFACE lists as the profile gives them.
#include "interface.h"
#include "profile.h"
#include "tesselcommon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Builds a comma-separated list with numbers from 0: names("blk", 3) gives "blk0,blk1,blk2".
std::string names(const char *prefix, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += (i ? "," : "") + std::string(prefix) + std::to_string(i);
    return out;
}

// interface_init reads the profile once per process, so one configuration
// serves the whole file.
class InterfaceLists : public ::testing::Test {
protected:
    // The order matters: the file must be complete and closed before profileInit, and the profile
    // loaded before interface_init, which reads the lists a single time.
    static void SetUpTestSuite()
    {
        // A writable array, since mkstemp puts the real file name in place of the X characters.
        char path[] = "/tmp/interface_test.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        FILE *f = fdopen(fd, "w");
        std::fprintf(f, "[INTERFACE]\n");
        std::fprintf(f, "NonSnoopBridge = br-guest, br-iot ,abcdefghijklmnopqrst\n");
        // Eight names more than the limit of 52, for the test of the cut-off.
        std::fprintf(f, "BlockedInterface = %s\n", names("blk", 60).c_str());
        std::fprintf(f, "SwitchDevice = eth1,eth2\n");
        std::fclose(f);
        configPath = path;
        profileInit(configPath.c_str());
        interface_init();
    }
    static void TearDownTestSuite() { unlink(configPath.c_str()); }
    static std::string configPath;
};
std::string InterfaceLists::configPath;

TEST_F(InterfaceLists, NonSnoopBridgeNamesAreTrimmedAndCut)
{
    struct Case {
        const char *name;
        int listed;
    } cases[] = {
        {"br-guest", 1},
        {"br-iot", 1}, // blanks around the name dropped
        {"br-lan", 0},
        {"br-gues", 0},          // no prefix match
        {"abcdefghijklmno", 1},  // 20 characters kept as 15
        {"abcdefghijklmnop", 0}, // a 16-character name never matches
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(interface_isNonSnoopBridge(c.name), c.listed) << c.name;
}

// blk0 to blk51 are kept, blk52 to blk59 dropped.
TEST_F(InterfaceLists, ListKeepsTheFirstFiftyTwoNames)
{
    for (int i = 0; i < 60; i++) {
        std::string name = "blk" + std::to_string(i);
        EXPECT_EQ(interface_isBlockedInterface(name.c_str()), i < 52 ? 1 : 0) << name;
    }
    // A name from NonSnoopBridge must not show up here: each list has its own map.
    EXPECT_EQ(interface_isBlockedInterface("br-guest"), 0);
}

// These ports need not exist on the test machine, because the switch list is consulted before
// sysfs.
TEST_F(InterfaceLists, ListedSwitchPortIsSwitchDevice)
{
    EXPECT_EQ(interface_getType("eth1"), INTERFACE_TYPE_ESWITCH);
    EXPECT_EQ(interface_getType("eth2"), INTERFACE_TYPE_ESWITCH);
}

TEST_F(InterfaceLists, InterfaceWithoutRadioIsOtherAndLogged)
{
    // Lets error messages through; the test relies on this being the same module record that
    // interface.cpp logs with.
    dbgModuleFind("interface")->Level = DBG_LVL_ERR;
    testing::internal::CaptureStderr();
    EXPECT_EQ(interface_getType("no-such-if0"), INTERFACE_TYPE_OTHER);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error:No such file or directory"), std::string::npos) << err;
}

TEST_F(InterfaceLists, InsertingATextAddsEveryNameEvenTwice)
{
    strMap map{};
    interface_insertNodeToMapByString(&map, "kev0,kev1,kev0");
    EXPECT_EQ(map.Count, 3);
    int kev0 = 0;
    // The successor is fetched first, because the node is unlinked and freed within the loop body.
    for (strMapNode *n = strMapFirst(&map), *next; n; n = next) {
        next = strMapNext(&map, n);
        kev0 += std::string(n->Name) == "kev0";
        strMapRemove(&map, n);
        std::free(n);
    }
    // Both copies of the repeated name must have been stored as nodes of their own.
    EXPECT_EQ(kev0, 2);
    strMapDestroy(&map);
}

} // namespace

// The "md" and "dbgService" shell menus through a real loopback client, and
// the daemon's option parsing and plugin manager start.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coreReset.h"
#include "dbgService.h"
#include "module.h"
#include "profile.h"
#include "shellClient.h"
#include "vorlind.h"

namespace {

// Dispatched events by priority: while a listener runs, its event is still
// counted in its queue's length.
uint32_t dispatchedHigh, dispatchedLow;

// With a single event queued, this adds 1 to the counter of its priority and 0 to the other, so
// the totals show which queue the event went through.
int countEvent(mdEvent *)
{
    dispatchedHigh += mdS.QueueLen[mdEventPriority_High];
    dispatchedLow += mdS.QueueLen[mdEventPriority_Low];
    return 0;
}

class Menus : public ::testing::Test {
protected:
    // The services start once for the whole suite, since the shell port is shared by its tests;
    // the event core is reset again before and after each test.
    static void SetUpTestSuite()
    {
        resetEventCore();
        dbgServiceInit();
        dbgServiceInit(); // once only: the menu is not added twice
        ASSERT_GT(shelltest::shellPort(), 0);
        evloopRunPrepare();
    }
    void SetUp() override
    {
        resetEventCore();
        // As in the daemon: the WLAN table with nobody listening ...
        mdEventTableRegister(mdModuleID_WLAN, 4);
        // ... and, for creations that succeed, one listened-to event.
        mdEventTableRegister(mdModuleID_Log, 2);
        // Event 0 of the Log module is the one event with a listener, so creating a WLAN event or
        // Log event 1 must fail.
        mdListenTableRegister(mdModuleID_Log, 0, countEvent);
    }
    void TearDown() override { resetEventCore(); }
};

// Sends each line through the shell, then checks both the reply and the two fields in mdS, because
// a value can be stored even when the reply calls it invalid.
TEST_F(Menus, MdMenuPrintsAndSetsQueueParameters)
{
    struct Case {
        const char *Line;
        std::string Want;
        uint32_t Threshold, Once;
    };
    // Options act in the order given. In "-d 5 -l 3" the 5 is checked against the threshold of
    // 512, and lowering that to 3 afterwards brings no message. A dispatch number equal to the
    // threshold is already invalid, a repeated option keeps its last value, and a plain word such
    // as "stop" ends the parsing.
    const Case cases[] = {
        {"md p", "QueueThreshold=512, QueueDispatchOnce=12\n", 512, 12},
        {"md s", "QueueThreshold = 512 QueueDispatchOnce = 12\n", 512, 12},
        {"md s -l 0", "Invalid queue threshold value\nQueueThreshold = 0 QueueDispatchOnce = 12\n", 0, 12},
        {"md s -d 600", "Invalid queue dispatch once number\nQueueThreshold = 512 QueueDispatchOnce = 600\n",
         512, 600},
        {"md s -d 512", "Invalid queue dispatch once number\nQueueThreshold = 512 QueueDispatchOnce = 512\n",
         512, 512},
        {"md s -l 20 -d 5", "QueueThreshold = 20 QueueDispatchOnce = 5\n", 20, 5},
        {"md s -d 5 -l 3", "QueueThreshold = 3 QueueDispatchOnce = 5\n", 3, 5},
        {"md s -l 30 -l 40", "QueueThreshold = 40 QueueDispatchOnce = 12\n", 40, 12},
        {"md s -x", "Not supported option:-x\n", 512, 12},
        {"md s -l 30 -x 1", "Not supported option:-x\n", 30, 12},
        {"md s -l 30 stop -d 1", "QueueThreshold = 30 QueueDispatchOnce = 12\n", 30, 12},
        {"md s -l", "Invalid queue threshold value\nQueueThreshold = 0 QueueDispatchOnce = 12\n", 0, 12},
    };
    shelltest::Client c(shelltest::shellPort());
    for (const Case &k : cases) {
        // The command changes mdS for good, so each case starts again from the defaults that its
        // expected text assumes.
        mdS.QueueThreshold = 512;
        mdS.QueueDispatchOnce = 12;
        EXPECT_EQ(c.command(k.Line), k.Want) << k.Line;
        EXPECT_EQ(mdS.QueueThreshold, k.Threshold) << k.Line;
        EXPECT_EQ(mdS.QueueDispatchOnce, k.Once) << k.Line;
    }
    const std::string rows = c.command("md");
    EXPECT_NE(rows.find("p -- Print all parameters\ns -- set md queue limit parameters\n"), std::string::npos)
        << rows;
    EXPECT_NE(c.command("md help").find("s -- set md queue limit parameters\nUsage: s [-l "
                                        "QueueLimitLength] [-d DispatchOnceNumber]\n"),
              std::string::npos);
}

TEST_F(Menus, DebugServiceListsAndCreatesEvents)
{
    struct Case {
        const char *Line;
        std::string Want;
        uint32_t QueuedHigh, QueuedLow;
    };
    // The WLAN rows fail for two reasons: id 0 is in the table of 4 but has no listener, and id 9
    // lies beyond it. Priority names match in either letter case, options may come in any order,
    // the last -m wins and a trailing word is ignored.
    const Case cases[] = {
        {"dbgService l", "Module 0: main\n\n", 0, 0},
        {"dbgService c -m 1 -e 0 -p high", "Create event failed!\n", 0, 0},
        {"dbgService c -m 1 -e 9 -p low", "Create event failed!\n", 0, 0},
        {"dbgService c -m 1 -e 0", "Illegal input!\n", 0, 0},
        {"dbgService c -m 1 -e 255 -p low", "Illegal input!\n", 0, 0},
        {"dbgService c", "Illegal input!\n", 0, 0},
        {"dbgService c -m 6 -e 0 -p low", "Invalid module id!\n", 0, 0},
        {"dbgService c -m -1 -e 0 -p low", "Invalid module id!\n", 0, 0},
        {"dbgService c -m 1 -e 0 -p medium", "Invalid priority value: medium!\n", 0, 0},
        {"dbgService c -x", "Not supported option:-x\n", 0, 0},
        {"dbgService c -m 2 -e 0 -p HIGH", "", 1, 0},
        {"dbgService c -p low -e 0 -m 2", "", 0, 1},
        {"dbgService c -m 9 -m 2 -e 0 -p Low", "", 0, 1},
        {"dbgService c -m 2 -e 0 -p low extra", "", 0, 1},
        {"dbgService c -m 2 -e 1 -p low", "Create event failed!\n", 0, 0},
    };
    shelltest::Client c(shelltest::shellPort());
    for (const Case &k : cases) {
        // A reset drops the tables and listeners as well as queued events, so they are registered
        // anew for each case.
        resetEventCore();
        mdEventTableRegister(mdModuleID_WLAN, 4);
        mdEventTableRegister(mdModuleID_Log, 2);
        mdListenTableRegister(mdModuleID_Log, 0, countEvent);
        dispatchedHigh = dispatchedLow = 0;
        EXPECT_EQ(c.command(k.Line), k.Want) << k.Line;
        // The counters are read right after the reply, so the event must have been dispatched by
        // the time command returns.
        EXPECT_EQ(dispatchedHigh, k.QueuedHigh) << k.Line;
        EXPECT_EQ(dispatchedLow, k.QueuedLow) << k.Line;
    }
    const std::string top = c.command("h");
    // Equal first and last positions mean the line does not occur twice, which checks the repeated
    // dbgServiceInit in the suite setup.
    EXPECT_EQ(top.find("dbgService -- debug service menu\n"), top.rfind("dbgService -- debug service menu\n"))
        << "menu added more than once: " << top;
    EXPECT_NE(top.find("md -- core module menu\n"), std::string::npos);
}

TEST(Options, AcceptedCommandLines)
{
    struct Case {
        std::vector<const char *> Args;
        int Daemonize;
        int ConfigIndex; // argument used in place as ConfigFile, -1 for none
    };
    // The last -C wins, and -C takes the next argument whatever it looks like, so "-C -d" names a
    // file "-d" and leaves Daemonize at 1.
    const Case cases[] = {
        {{"vorlind"}, 1, -1},
        {{"vorlind", "-d"}, 0, -1},
        {{"vorlind", "-C", "/tmp/x.conf"}, 1, 2},
        {{"vorlind", "-d", "-C", "/tmp/x.conf", "-d"}, 0, 3},
        {{"vorlind", "-C", "a.conf", "-C", "b.conf"}, 1, 4},
        {{"vorlind", "-C", "-d"}, 1, 2},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.Args)
            argv.push_back(const_cast<char *>(a));
        // Values that no case expects show that the parser sets both fields itself, even when no
        // option is given.
        vorlindS.Daemonize = 7;
        vorlindS.ConfigFile = "stale";
        vorlindParseArgs(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(vorlindS.Daemonize, c.Daemonize) << c.Args.size() << " arguments";
        // This compares addresses, not text: ConfigFile has to point at the argv element itself,
        // so a copy of the string would fail.
        EXPECT_EQ(vorlindS.ConfigFile, c.ConfigIndex < 0 ? nullptr : argv[c.ConfigIndex]);
    }
}

// Needs to make the first pluginManagerInit call in the process, as a later call leaves the level
// alone.
TEST(PluginManager, StartsItsLogModuleAtLevelOne)
{
    dbgModule *m = dbgModuleFind("plugin");
    m->Level = DBG_LVL_DETAIL;
    testing::internal::CaptureStderr();
    pluginManagerInit();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->Level, uint32_t{DBG_LVL_INFO});
    EXPECT_NE(err.find("Initializing plugin manager\n"), std::string::npos) << err;
    // Raising the level again makes a second initialisation visible, since that would put it back
    // to DBG_LVL_INFO.
    m->Level = DBG_LVL_DETAIL;
    pluginManagerInit(); // once only
    EXPECT_EQ(m->Level, uint32_t{DBG_LVL_DETAIL});
}

TEST(ProfileInit, FirstPathIsKept)
{
    profileInit("/first.conf");
    profileInit("/second.conf");
    EXPECT_STREQ(profileS.File, "/first.conf");
    // Clears the made-up path for later lookups. Initialised stays set, so another profileInit in
    // this process would not store a path.
    profileS.File = nullptr;
}

} // namespace

// WLAN updaters: which records each band takes before anything is sent.
// The message itself is checked end to end against the simulated driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interface.h"
#include "mcWlan.h"

namespace {

McInterface port(const char *name, uint32_t type, uint32_t ifindex)
{
    McInterface rec{};
    std::strncpy(rec.Node.Name, name, sizeof rec.Node.Name - 1);
    rec.type = type;
    rec.ifindex = ifindex;
    return rec;
}

struct Band {
    const char *name;
    int (*init)(McInterface *);
    int (*update)(McInterface *, McIfTable *, uint32_t);
    mcWlanState *state;
    uint32_t type, otherType;
    const char *logName;
};

const Band kBands[] = {
    {"2.4 GHz", mcWlan2gInit, WLAN2G_UpdateForwardTable, &mcWlan2gS, INTERFACE_TYPE_WLAN2G,
     INTERFACE_TYPE_WLAN5G, "WLAN2G_UpdateForwardTable"},
    {"5 GHz", mcWlan5gInit, WLAN5G_UpdateForwardTable, &mcWlan5gS, INTERFACE_TYPE_WLAN5G,
     INTERFACE_TYPE_WLAN2G, "WLAN5G_UpdateForwardTable"},
};

TEST(WlanUpdater, SetUpOnlyByARecordOfItsOwnBand)
{
    for (const Band &b : kBands) {
        *b.state = {};
        McInterface own = port("kev0", b.type, 7);
        McInterface other = port("kev1", b.otherType, 8);
        McInterface wired = port("eth1", INTERFACE_TYPE_ESWITCH, 9);
        EXPECT_EQ(b.init(nullptr), -1) << b.name;
        EXPECT_EQ(b.init(&other), -1) << b.name;
        EXPECT_EQ(b.init(&wired), -1) << b.name;
        EXPECT_FALSE(b.state->Initialised) << b.name;
        EXPECT_EQ(b.init(&own), 0) << b.name;
        EXPECT_TRUE(b.state->Initialised) << b.name;
        // Once set up, later calls change nothing and succeed.
        EXPECT_EQ(b.init(nullptr), 0) << b.name;
    }
}

TEST(WlanUpdater, RefusesQuietlyBeforeSetUpAndForAnotherBand)
{
    for (const Band &b : kBands) {
        *b.state = {};
        McInterface own = port("kev0", b.type, 7);
        McInterface other = port("kev1", b.otherType, 8);
        McIfTable table{};

        testing::internal::CaptureStderr();
        EXPECT_EQ(b.update(&own, &table, sizeof table), -1) << b.name << ": before set-up";
        EXPECT_EQ(b.update(&own, nullptr, 0), -1) << b.name << ": clear before set-up";
        ASSERT_EQ(b.init(&own), 0);
        // A record of the other band is refused before the socket is asked
        // for, so not even the missing socket is reported.
        EXPECT_EQ(b.update(&other, &table, sizeof table), -1) << b.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << b.name;

        testing::internal::CaptureStderr();
        EXPECT_EQ(b.update(nullptr, &table, sizeof table), -1) << b.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string(b.logName) + ": error, iface is NULL!"), std::string::npos) << log;
    }
}

TEST(WlanUpdater, NoSocketIsAFailure)
{
    // The WLAN manager is not set up here, so there is no socket to send on.
    for (const Band &b : kBands) {
        *b.state = {};
        McInterface own = port("kev0", b.type, 7);
        ASSERT_EQ(b.init(&own), 0);
        McIfTable table{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.update(&own, &table, sizeof table), -1) << b.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string(b.logName) + ": error, socket not initialized!"), std::string::npos)
            << log;
    }
}

} // namespace

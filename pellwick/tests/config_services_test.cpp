// The operator-service settings: how they read and which values stop the
// start-up, naming their key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "log_capture.h"

namespace {

// Frees the five owned strings, zeroes the other service settings and restores the defaults that
// are not zero. It runs before every read and again after every test, because config is global and
// a setting left behind would change the next result.
void release_services()
{
    service_settings &s = config.services;
    // The loop walks the addresses of the pointers so that each one can be set to null as well as
    // freed. It has to come before the clearing below, which would lose the strings. Unset entries
    // are harmless, since free accepts null.
    for (char **text : {&s.dae_client, &s.dae_secret, &s.acct_server, &s.acct_secret, &s.nas_identifier}) {
        free(*text);
        *text = nullptr;
    }
    s = {};
    // Zero is out of range for these three keys when they are read from a file, so the cleared
    // struct alone would not be a valid starting state.
    s.dae_time_window = SERVICE_DAE_TIME_WINDOW;
    s.acct_port = SERVICE_ACCT_PORT;
    s.acct_timeout = SERVICE_ACCT_TIMEOUT;
}

// Returns: what read_config_stream says (-1 for a value out of range).
int read_text(const std::string &text)
{
    release_services();
    // The stream reads straight from the string, which must outlive it; mode "r" never writes, so
    // the cast is harmless. The first table case passes an empty text, so fmemopen has to accept a
    // length of zero. A failure gives -2, which matches neither expected result.
    FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (file == nullptr)
        return -2;
    int read = read_config_stream(file);
    fclose(file);
    return read;
}

class ServiceSettings : public ::testing::Test {
protected:
    void TearDown() override { release_services(); }
};

TEST_F(ServiceSettings, ReadFromTheirKeys)
{
    // Ports, secrets and times differ from one another, so a value stored in the wrong field shows
    // up, for example 3799 against 1646 or s1 against s2.
    ASSERT_EQ(
        read_text(
            "radius_dae_port 3799\nradius_dae_client 2001:db8::7\nradius_dae_secret s1\n"
            "radius_dae_require_message_authenticator 1\nradius_dae_time_window 120\n"
            "radius_dae_require_event_timestamp 1\nradius_acct_timeout 5\n"
            "radius_acct_server acct.example\nradius_acct_port 1646\nradius_acct_secret s2\n"
            "radius_acct_interim_interval 600\nradius_station_attributes 1\nradius_nas_identifier ap-1\n"
            "radius_session_timeout 1\nradius_dead_time 30\n"),
        0);
    const service_settings &s = config.services;
    EXPECT_EQ(s.dae_port, 3799);
    EXPECT_STREQ(s.dae_client, "2001:db8::7");
    EXPECT_STREQ(s.dae_secret, "s1");
    EXPECT_EQ(s.dae_require_message_authenticator, 1);
    EXPECT_EQ(s.dae_time_window, 120);
    EXPECT_EQ(s.dae_require_event_timestamp, 1);
    EXPECT_EQ(s.acct_timeout, 5);
    EXPECT_STREQ(s.acct_server, "acct.example");
    EXPECT_EQ(s.acct_port, 1646);
    EXPECT_STREQ(s.acct_secret, "s2");
    EXPECT_EQ(s.acct_interim_interval, 600);
    EXPECT_EQ(s.station_attributes, 1);
    EXPECT_STREQ(s.nas_identifier, "ap-1");
    EXPECT_EQ(s.session_timeout, 1);
    EXPECT_EQ(s.dead_time, 30);
    // Null means that the check found no key to complain about.
    EXPECT_EQ(config_check_services(), nullptr);
}

TEST_F(ServiceSettings, SecretsStayOutOfTheSettingsDump)
{
    log_capture log(7);
    // Both secrets contain "very-secret", so a single search covers the two of them.
    read_text("radius_dae_secret dae-very-secret\nradius_acct_secret acct-very-secret\n");
    EXPECT_FALSE(log.contains("very-secret"));
}

TEST_F(ServiceSettings, ValuesThatStopTheStartUpNameTheirKey)
{
    // Two stages are tested: the range check while reading and the check across keys afterwards.
    // An interim interval of 59 reads without error but is then named, while 60 and an unset
    // interval hold. The client has to be a numeric address: radius.lan is named, a bracketed IPv6
    // address is not.
    struct {
        const char *text;
        bool out_of_range; // refused while reading, as every numeric key is
        const char *key;   // named by the check after reading; null: the settings hold
    } cases[] = {
        {"", false, nullptr},
        {"radius_dae_port 3799\nradius_dae_client 10.0.0.1\nradius_dae_secret s\n", false, nullptr},
        {"radius_dae_port 70000\nradius_dae_client 10.0.0.1\nradius_dae_secret s\n", true, "radius_dae_port"},
        {"radius_dae_port 3799\nradius_dae_secret s\n", false, "radius_dae_client"},
        {"radius_dae_port 3799\nradius_dae_client radius.lan\nradius_dae_secret s\n", false,
         "radius_dae_client"},
        {"radius_dae_port 3799\nradius_dae_client [2001:db8::7]\nradius_dae_secret s\n", false, nullptr},
        {"radius_dae_port 3799\nradius_dae_client 10.0.0.1\n", false, "radius_dae_secret"},
        {"radius_dae_client 10.0.0.1\nradius_dae_secret s\n", false, "radius_dae_port"},
        {"radius_dae_time_window 0\n", true, nullptr},
        {"radius_acct_server 10.0.0.2\nradius_acct_secret s\n", false, nullptr},
        {"radius_acct_server 10.0.0.2\n", false, "radius_acct_secret"},
        {"radius_acct_secret s\n", false, "radius_acct_server"},
        {"radius_acct_port 0\n", true, nullptr},
        {"radius_acct_interim_interval 59\n", false, "radius_acct_interim_interval"},
        {"radius_acct_interim_interval 60\n", false, nullptr},
        {"radius_acct_timeout 0\n", true, nullptr},
        {"radius_acct_timeout 61\n", true, nullptr},
        {"radius_acct_timeout 60\n", false, nullptr},
        {"radius_dead_time -1\n", true, nullptr},
        {"radius_dead_time 0\n", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_text(c.text), c.out_of_range ? -1 : 0);
        // The check also runs after a refused read, on what the fields still hold. Port 70000 is
        // not stored, so the port stays 0 and the check names radius_dae_port; a timeout of 61
        // leaves the default, so nothing is named.
        const char *key = config_check_services();
        if (c.key == nullptr)
            EXPECT_EQ(key, nullptr) << key;
        else
            EXPECT_STREQ(key, c.key);
    }
}

} // namespace

// The positional command line.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "pellwick.h"

namespace {

// Checks the command line parser against a table in which each row pairs arguments with the
// expected result. One parameterized test puts a program name in front, builds an argv as main
// would receive it, and compares the parsed fields only when parsing is meant to succeed. Meaning
// depends on position: a lone "-n" or "-d" is taken as the interface name, and in these rows "-d"
// detaches only as the last argument after the interface. A further function turns each row's
// arguments into a readable test name.
struct args_case {
    std::vector<std::string> args;
    int result;
    const char *ifname;
    int mac_format;
    int detach;
    const char *config_path = "/etc/pellwick.conf";
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const args_case &c, std::ostream *os)
{
    for (const auto &a : c.args)
        *os << a << ' ';
}

class CommandLine : public ::testing::TestWithParam<args_case> {};

TEST_P(CommandLine, SelectsInterfaceFormatAndDetach)
{
    const args_case &c = GetParam();
    std::vector<std::string> owned = {"/usr/sbin/pellwick"};
    owned.insert(owned.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // Pointers are taken only once owned is complete, since a growing vector would move the
    // strings and leave them dangling.
    for (std::string &s : owned)
        argv.push_back(s.data());
    // The closing null is part of argv but not of the count, so {"wlan0", "-d"} is passed with a
    // count of 3.
    argv.push_back(nullptr);
    command_line out;
    ASSERT_EQ(parse_command_line(static_cast<int>(owned.size()), argv.data(), &out), c.result);
    if (c.result != 0)
        return;
    EXPECT_STREQ(out.ifname, c.ifname);
    EXPECT_EQ(out.mac_format, c.mac_format);
    EXPECT_EQ(out.detach, c.detach);
    EXPECT_STREQ(out.config_path, c.config_path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        args_case{{}, -1, nullptr, 0, 0}, args_case{{"wlan0"}, 0, "wlan0", 0, 0},
        args_case{{"-n"}, 0, "-n", 0, 0}, args_case{{"-d"}, 0, "-d", 0, 0},
        args_case{{"wlan0", "-d"}, 0, "wlan0", 0, 1}, args_case{{"-n", "wlan0"}, 0, "wlan0", 1, 0},
        args_case{{"wlan0", "-n"}, 0, "wlan0", 0, 0}, args_case{{"-n", "wlan0", "-d"}, 0, "wlan0", 1, 1},
        args_case{{"wlan0", "x", "-d"}, 0, "wlan0", 0, 1}, args_case{{"wlan0", "-d", "x"}, 0, "wlan0", 0, 0},
        args_case{{"-n", "wlan0", "-d", "x"}, 0, "wlan0", 1, 0},
        args_case{{"-n", "wlan0", "-d", "x", "y"}, 0, "wlan0", 1, 0},
        // A file named before the interface; the rest keeps its places.
        args_case{{"-c", "/var/etc/a.conf", "wlan0"}, 0, "wlan0", 0, 0, "/var/etc/a.conf"},
        args_case{{"-c", "/var/etc/a.conf", "wlan0", "-d"}, 0, "wlan0", 0, 1, "/var/etc/a.conf"},
        args_case{{"-n", "-c", "a.conf", "wlan0", "-d"}, 0, "wlan0", 1, 1, "a.conf"},
        args_case{{"-n", "-c", "a.conf", "wlan0", "-d", "x"}, 0, "wlan0", 1, 0, "a.conf"},
        // After the interface "-c" is just a positional argument.
        args_case{{"wlan0", "-c", "-d"}, 0, "wlan0", 0, 1}, args_case{{"-c"}, -1, nullptr, 0, 0},
        args_case{{"-c", "a.conf"}, -1, nullptr, 0, 0},
        args_case{{"-n", "-c", "", "wlan0"}, -1, nullptr, 0, 0}),
    [](const ::testing::TestParamInfo<args_case> &info) {
        // For example, {"-n", "wlan0", "-d"} becomes args_optn_wlan0_optd. Names must be unique
        // within the suite, so "opt" keeps "-d" apart from a plain "d", and an empty argument is
        // spelled out. Testing for empty first also keeps a[0] from being read on an empty string.
        std::string name = "args";
        for (const std::string &a : info.param.args)
            name += "_" + (a.empty() ? std::string("empty") : a[0] == '-' ? "opt" + a.substr(1) : a);
        // Only letters, digits and underscores make a test name.
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

} // namespace

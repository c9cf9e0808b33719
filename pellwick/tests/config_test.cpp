// Configuration file reading and the logger's classes and sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>

#include "config.h"
#include "log.h"
#include "log_capture.h"

namespace {

// Brings the global config back to a known state, which nearly every test here starts from. The
// values set below are the defaults that the expectations rely on, such as port 1812 and 8
// retries; whatever is not listed, like the secondary port, is zero.
void reset_config()
{
    release_config();
    // The file has to be closed before config is cleared, because the clearing overwrites the
    // pointer to it.
    if (config.log_file != nullptr)
        fclose(config.log_file);
    config = {};
    run_as_daemon = 0;
    config.primary.port = 1812;
    config.request_retries = 8;
    config.reauth_time = 300;
    config.request_timeout = 1;
    config.retry_time = 60;
    config.log_level = 1;
    // Applied last, so that the logger works from the fresh settings and not from those of the
    // test before.
    config_apply_log_settings();
}

// Drops the result of the read, so it suits tests that look only at the settings. ASSERT_NE
// returns from this helper alone, which is why the helper must be void; the calling test carries
// on.
void read_text(const std::string &text)
{
    FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(file, nullptr);
    read_config_stream(file);
    fclose(file);
}

// For tests that need the return value. A function returning int cannot use ASSERT_NE, so a stream
// that fails to open gives -2, distinct from the 0 and -1 the tests expect of the reader.
int read_text_result(const std::string &text)
{
    FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (file == nullptr)
        return -2;
    int result = read_config_stream(file);
    fclose(file);
    return result;
}

// Makes a possibly null string comparable: building a std::string from null is undefined. An unset
// value becomes "<unset>" and so stays distinct from an empty one.
std::string str(const char *s)
{
    return s != nullptr ? s : "<unset>";
}

// Serves both as the expected entry and as a view of a parsed one. In the second case action
// points into config.vsa_list and is valid only until the next reset_config.
struct vsa_expect {
    int vendor_id;
    int attr_type;
    const char *action;
};

// One file text and the complete settings expected from it. Fields that the text does not touch
// must be given their defaults; a null string means that the setting has to stay unset.
struct config_case {
    const char *name;
    std::string text;
    const char *primary_server;
    const char *primary_secret;
    int primary_port;
    int request_retries;
    int request_timeout;
    std::vector<vsa_expect> vsas;
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const config_case &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigFile : public ::testing::TestWithParam<config_case> {};

TEST_P(ConfigFile, YieldsSettings)
{
    const config_case &c = GetParam();
    reset_config();
    read_text(c.text);
    EXPECT_EQ(str(config.primary.server), str(c.primary_server));
    EXPECT_EQ(str(config.primary.secret), str(c.primary_secret));
    EXPECT_EQ(config.primary.port, c.primary_port);
    EXPECT_EQ(config.request_retries, c.request_retries);
    EXPECT_EQ(config.request_timeout, c.request_timeout);
    // The linked list is flattened first, so that the sizes can be compared before any index is
    // used. ASSERT_EQ stops here on a mismatch, since the loop would otherwise read past the
    // shorter vector. Entries are compared in file order.
    std::vector<vsa_expect> got;
    for (const vsa_action *v = config.vsa_list; v != nullptr; v = v->next)
        got.push_back({v->vendor_id, v->attr_type, v->action});
    ASSERT_EQ(got.size(), c.vsas.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].vendor_id, c.vsas[i].vendor_id) << "entry " << i;
        EXPECT_EQ(got[i].attr_type, c.vsas[i].attr_type) << "entry " << i;
        EXPECT_EQ(str(got[i].action), str(c.vsas[i].action)) << "entry " << i;
    }
}

// Exactly one space separates key and value, which several rows depend on. In the row with the
// bare block end, "radius_vsa_end" lacks its space and does not close the block: the retries line
// is ignored as a global key and 8 remains, while attribute type 7 still lands in the open entry,
// giving {9, 7, null}. A block that is open at the end of the file keeps its entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFile,
    ::testing::Values(
        config_case{"defaults_kept_for_empty_file", "", nullptr, nullptr, 1812, 8, 1, {}},
        config_case{"plain_keys",
                    "radius_primary_server 10.0.0.1\nradius_primary_secret s3\n"
                    "radius_primary_port 1645\nradius_request_retries 3\nradius_request_timeout 2\n",
                    "10.0.0.1",
                    "s3",
                    1645,
                    3,
                    2,
                    {}},
        config_case{"second_space_belongs_to_value",
                    "radius_primary_server  10.0.0.1\n",
                    " 10.0.0.1",
                    nullptr,
                    1812,
                    8,
                    1,
                    {}},
        config_case{"leading_spaces_skipped_and_cr_kept",
                    "   radius_primary_server host\r\n",
                    "host\r",
                    nullptr,
                    1812,
                    8,
                    1,
                    {}},
        config_case{"last_value_wins",
                    "radius_primary_server a\nradius_primary_server b\n",
                    "b",
                    nullptr,
                    1812,
                    8,
                    1,
                    {}},
        config_case{
            "non_numeric_retries_is_zero", "radius_request_retries many\n", nullptr, nullptr, 1812, 0, 1, {}},
        config_case{
            "integer_takes_leading_digits", "radius_request_retries 4x\n", nullptr, nullptr, 1812, 4, 1, {}},
        config_case{"largest_port", "radius_primary_port 65535\n", nullptr, nullptr, 65535, 8, 1, {}},
        config_case{"key_without_space_matches_nothing",
                    "radius_request_retries\n",
                    nullptr,
                    nullptr,
                    1812,
                    8,
                    1,
                    {}},
        config_case{"empty_value_leaves_setting",
                    "radius_primary_server a\nradius_primary_server \n",
                    "a",
                    nullptr,
                    1812,
                    8,
                    1,
                    {}},
        config_case{"comments_and_unknown_keys_ignored",
                    "# radius_primary_server x\nradius_something 5\n",
                    nullptr,
                    nullptr,
                    1812,
                    8,
                    1,
                    {}},
        config_case{"vsa_block_in_file_order",
                    "radius_vsa_start \nradius_vsa_vendor_id 9\nradius_vsa_attr_type 5\n"
                    "radius_vsa_attr_action /bin/a b\nradius_vsa_end \n"
                    "radius_vsa_start x\nradius_vsa_vendor_id 10\nradius_vsa_end \n"
                    "radius_request_retries 2\n",
                    nullptr,
                    nullptr,
                    1812,
                    2,
                    1,
                    {{9, 5, "/bin/a b"}, {10, 0, nullptr}}},
        config_case{"bare_vsa_start_opens_no_block",
                    "radius_vsa_start\nradius_vsa_vendor_id 9\nradius_vsa_end \n"
                    "radius_request_retries 2\n",
                    nullptr,
                    nullptr,
                    1812,
                    2,
                    1,
                    {}},
        config_case{"bare_vsa_end_swallows_rest",
                    "radius_vsa_start \nradius_vsa_vendor_id 9\nradius_vsa_end\n"
                    "radius_request_retries 2\nradius_vsa_attr_type 7\n",
                    nullptr,
                    nullptr,
                    1812,
                    8,
                    1,
                    {{9, 7, nullptr}}},
        config_case{"global_keys_inside_block_ignored",
                    "radius_vsa_start \nradius_primary_server inside\nradius_vsa_end \n",
                    nullptr,
                    nullptr,
                    1812,
                    8,
                    1,
                    {{0, 0, nullptr}}}),
    [](const ::testing::TestParamInfo<config_case> &info) { return std::string(info.param.name); });

// A line holds 255 characters; what follows is read as the next line.
struct range_case {
    // Has to end in a newline, because the test appends a further line directly behind it.
    const char *line;
    // The key that the message on standard error must name.
    const char *key;
};

void PrintTo(const range_case &c, std::ostream *os)
{
    *os << c.line;
}

class OutOfRange : public ::testing::TestWithParam<range_case> {};

// A value its field cannot hold stops start-up with a line naming the key
// instead of being read as some other number.
TEST_P(OutOfRange, IsRefusedNamingTheKey)
{
    reset_config();
    // The appended valid line proves that reading goes on after the refusal: the timeout must end
    // at 3 although the result is -1.
    std::string text = std::string(GetParam().line) + "radius_request_timeout 3\n";
    FILE *file = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStderr();
    int result = read_config_stream(file);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(file);
    EXPECT_EQ(result, -1);
    // A result of 0 from rfind with start position 0 means that the message begins with this text.
    // What follows the last colon is left open.
    EXPECT_EQ(err.rfind(std::string("pellwick: ") + GetParam().key + " out of range: ", 0), 0u) << err;
    // The field keeps its default; later lines still count.
    EXPECT_EQ(config.primary.port, 1812);
    // 60 is the default from reset_config; the row with 40000 would change it if the value were
    // stored.
    EXPECT_EQ(config.retry_time, 60);
    EXPECT_EQ(config.request_timeout, 3);
}

// 65536 is one above the largest port accepted in the table before. The reauthentication value has
// twenty digits and exceeds even an unsigned 64-bit integer, so the conversion itself overflows
// and must be noticed.
INSTANTIATE_TEST_SUITE_P(
    Values, OutOfRange,
    ::testing::Values(range_case{"radius_primary_port 70000\n", "radius_primary_port"},
                      range_case{"radius_primary_port -1\n", "radius_primary_port"},
                      range_case{"radius_secondary_port 65536\n", "radius_secondary_port"},
                      range_case{"radius_retry_time 40000\n", "radius_retry_time"},
                      range_case{"radius_reauth_time 99999999999999999999\n", "radius_reauth_time"},
                      range_case{"radius_request_retries -4\n", "radius_request_retries"},
                      range_case{"radius_request_timeout 32768\n", "radius_request_timeout"},
                      range_case{"radius_station_max 0\n", "radius_station_max"}),
    [](const ::testing::TestParamInfo<range_case> &info) {
        // GoogleTest allows only letters, digits and underscores in a parameter name, and each
        // name must be unique. The line "radius_primary_port -1" with its newline becomes
        // "radius_primary_port__1_".
        std::string name = info.param.line;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(ConfigFile, LongLineRemainderIsReadAsItsOwnLine)
{
    reset_config();
    // 233 characters fill the line to its limit exactly, so the next key starts a new piece. With
    // 234 the last x would stand in front of radius_request_retries and the key would not match.
    std::string value(233, 'x');
    read_text("radius_primary_secret " + value + "radius_request_retries 4\n");
    // 255 characters: the 22-character key with its space, then 233 of value.
    EXPECT_EQ(strlen(config.primary.secret), 233u);
    // 4 instead of the default 8 shows that the remainder was parsed as a line of its own.
    EXPECT_EQ(config.request_retries, 4);
}

TEST(ConfigDump, ListsSettingsWithoutSecrets)
{
    reset_config();
    // Opened before the read, because the dump is written while read_config_stream runs.
    log_capture log(LOG_CLASS_DEBUG);
    // The level key comes first so that the dump is emitted at DEBUG.
    read_text("radius_log_level 7\nradius_primary_server 10.1.1.1\nradius_primary_secret topsecret\n"
              "radius_primary_password hunter2\nradius_secondary_secret other\n"
              "radius_secondary_password pw2\n"
              "radius_vsa_start \nradius_vsa_vendor_id 77\nradius_vsa_attr_type 3\n"
              "radius_vsa_attr_action /bin/true\nradius_vsa_end \n");
    // The secondary server was never set, so it prints as (null) with port 0, as reset_config
    // leaves it. The comparison covers the whole text: an added, missing or reordered dump line
    // has to be changed here too.
    std::string text = log.text();
    EXPECT_EQ(text, "[DEBUG]:read: Primary\n"
                    "[DEBUG]:      Server 10.1.1.1 \n"
                    "[DEBUG]:      Port 1812\n"
                    "[DEBUG]:read: Secondary\n"
                    "[DEBUG]:      Server (null)\n"
                    "[DEBUG]:      Port 0\n"
                    "[DEBUG]:read: Request Timeout 1\n"
                    "[DEBUG]:read: Request Retries 8\n"
                    "[DEBUG]:read: Reauthentication Time 300\n"
                    "[DEBUG]:read: Retry Time 60\n"
                    "[DEBUG]:read: Syslog 0\n"
                    "[DEBUG]:read: Stdout 0\n"
                    "[DEBUG]:read: Log level 00000007\n"
                    "[DEBUG]:read: VSA vendor id 77\n"
                    "[DEBUG]:read: VSA attribute type 3\n"
                    "[DEBUG]:read: VSA attribute action /bin/true\n");
    // EXPECT_EQ above does not end the test, so after a mismatch this loop still tells which
    // secret appeared in the dump.
    for (const char *secret : {"topsecret", "hunter2", "other", "pw2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ConfigDump, DetachedDaemonNeverWritesStdout)
{
    reset_config();
    // Must follow reset_config, which sets the flag to 0. The same line is then read with both
    // values of the flag: as a daemon the requested 1 ends as 0, otherwise it is kept.
    run_as_daemon = 1;
    read_text("radius_log_stdout 1\n");
    EXPECT_EQ(config.log_stdout, 0);
    run_as_daemon = 0;
    read_text("radius_log_stdout 1\n");
    EXPECT_EQ(config.log_stdout, 1);
}

// Every on/off switch takes exactly 0 or 1: anything else stops start-up
// naming the key, rather than reading as 0 and turning a check off.
TEST(OnOffSetting, TakesOnlyZeroOrOne)
{
    // The pointers lead into the global config. reset_config assigns to that object in place, so
    // they stay valid through all the resets below.
    const struct {
        const char *key;
        uint8_t *field;
    } keys[] = {
        {"radius_require_message_authenticator", &config.require_message_authenticator},
        {"radius_dae_require_message_authenticator", &config.services.dae_require_message_authenticator},
        {"radius_station_attributes", &config.services.station_attributes},
        {"radius_session_timeout", &config.services.session_timeout},
        {"radius_log_syslog", &config.log_syslog},
        {"radius_log_stdout", &config.log_stdout},
    };
    for (const auto &k : keys) {
        for (const char *value : {"0", "1"}) {
            // After the reset the field is preset to the opposite of the value under test. Without
            // that, reading "0" would pass even if the line were ignored, since the reset already
            // leaves 0. The reset also clears run_as_daemon, which would hold radius_log_stdout at
            // 0.
            reset_config();
            *k.field = value[0] == '0' ? 1 : 0;
            testing::internal::CaptureStderr();
            int result = read_text_result(std::string(k.key) + " " + value + "\n");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(result, 0) << k.key << " " << value;
            EXPECT_EQ(*k.field, value[0] - '0') << k.key << " " << value;
        }
        // "1 " and "01" show that the text must match exactly, not just its numeric value. 256
        // would become 0 if it were cut to the eight bits of the field.
        for (const char *value : {"yes", "on", "True", "2", "256", "-1", "1 ", "01"}) {
            reset_config();
            testing::internal::CaptureStderr();
            // The first line switches the setting on, so a refused second line that still wrote 0
            // would be noticed.
            int result = read_text_result(std::string(k.key) + " 1\n" + k.key + " " + value + "\n");
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, -1) << k.key << " " << value;
            EXPECT_EQ(err, std::string("pellwick: ") + k.key + " must be 0 or 1: " + value + "\n");
            // The refused line changes nothing.
            EXPECT_EQ(*k.field, 1) << k.key << " " << value;
        }
    }
    // The last key tested is radius_log_stdout, which is left at 1; the reset keeps later tests
    // from logging to standard output.
    reset_config();
}

// A mistyped key is named, once per line, and the rest of the file still
// applies; comments, blank lines and known keys without a value are quiet.
TEST(UnknownKey, IsNamedOnStandardErrorAndReadingGoesOn)
{
    reset_config();
    testing::internal::CaptureStderr();
    // "radius_vsa_start" without a space is a known key, so it is quiet, but it opens no block.
    // The second one, with its space, does, and the mistyped vendor key inside it is named as
    // well. The last line ends in a carriage return and still yields 3, because a number takes its
    // leading digits.
    int result = read_text_result("# pellwick settings\n"
                                  "\n"
                                  "radius_dae_prot 3799\n"
                                  "radius_primary_server 10.0.0.1\n"
                                  "radius_lgo_level\n"
                                  "radius_vsa_start\n"
                                  "radius_dae_prot 3800\n"
                                  "radius_vsa_start \n"
                                  "radius_vsa_vendr_id 9\n"
                                  "radius_vsa_vendor_id 7\n"
                                  "radius_vsa_end \n"
                                  "radius_request_retries 3\r\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    // radius_dae_prot appears twice because repeated mistakes are not merged. The names come in
    // file order.
    EXPECT_EQ(err, "pellwick: unknown key ignored: radius_dae_prot\n"
                   "pellwick: unknown key ignored: radius_lgo_level\n"
                   "pellwick: unknown key ignored: radius_dae_prot\n"
                   "pellwick: unknown key ignored: radius_vsa_vendr_id\n");
    EXPECT_STREQ(config.primary.server, "10.0.0.1");
    EXPECT_EQ(config.request_retries, 3);
    ASSERT_NE(config.vsa_list, nullptr);
    EXPECT_EQ(config.vsa_list->vendor_id, 7);
    // A near miss must not be taken for radius_dae_port.
    EXPECT_EQ(config.services.dae_port, 0);
    reset_config();
}

// Gives each test a temporary directory of its own, so that log files neither collide nor remain.
// Tests may leave config.log_file open; TearDown closes it.
class LogFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        reset_config();
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/pellwick-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (config.log_file != nullptr)
            fclose(config.log_file);
        // Set to null because the next reset_config closes any file it finds here, and closing the
        // same one twice is undefined.
        config.log_file = nullptr;
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(LogFile, PathOfFiveCharactersOpensNothingSixDoes)
{
    // A path of exactly five characters leaves no room for the directory prefix, so the test
    // changes into the directory and uses relative names.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    read_text("radius_log_file abcde\n");
    EXPECT_EQ(config.log_file, nullptr);
    // The short path must not create a file either, so the check covers the disk as well as the
    // pointer.
    EXPECT_NE(access("abcde", F_OK), 0);
    read_text("radius_log_file abcdef\n");
    EXPECT_NE(config.log_file, nullptr);
    EXPECT_EQ(access("abcdef", F_OK), 0);
    // Leaves the directory before TearDown deletes it; otherwise later tests would run in a
    // removed working directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(LogFile, CreatedPrivateEvenWithUmaskZeroAndTruncated)
{
    std::string path = dir + "/pellwick.log";
    FILE *old = fopen(path.c_str(), "w");
    fputs("stale line\n", old);
    fclose(old);
    chmod(path.c_str(), 0644);
    // With the old file gone, the read below has to create a new one, and the mode checked later
    // is that of the new file.
    unlink(path.c_str());
    // With a mask of zero no permission bits are filtered out, so 0600 can only come from the code
    // that creates the file. The mask belongs to the whole process and is put back right after the
    // read.
    mode_t saved = umask(0);
    read_text("radius_log_file " + path + "\n");
    umask(saved);
    ASSERT_NE(config.log_file, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also carries the file type; the mask 0777 leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    config.log_level = 7;
    config_apply_log_settings();
    log_info("line %d\n", 1);
    // The file is read back through a second stream, which sees only what has left the buffer of
    // the first.
    log_flush();
    FILE *in = fopen(path.c_str(), "r");
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, in), nullptr);
    fclose(in);
    EXPECT_STREQ(buf, "[INFO]:line 1\n");
}

// A character device is a sink an operator chose (only root can make one):
// it is written to and never truncated.
TEST_F(LogFile, CharacterDeviceIsAccepted)
{
    std::string dev = dir + "/pellwick.log";
    // Creating a device node needs privileges, so without them the test fails at this point.
    ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); // the null device
    read_text("radius_log_file " + dev + "\n");
    ASSERT_NE(config.log_file, nullptr);
    config.log_level = 7;
    config_apply_log_settings();
    log_info("to the device\n");
    log_flush();
    // Checked after the flush, because an error in writing buffered text may show only then.
    EXPECT_EQ(ferror(config.log_file), 0);
    read_text("radius_log_file /dev/null\n");
    EXPECT_NE(config.log_file, nullptr);
}

// What may sit at the log path and must not be written to. Each maker leaves
// "precious\n" wherever writing would show, and returns the path.
struct foreign_path_case {
    const char *name;
    // A plain function pointer, to which the lambdas in the table convert because they capture
    // nothing. A maker may store a descriptor in keep_fd that has to stay open during the read;
    // otherwise it remains -1.
    std::string (*make)(const std::string &dir, int *keep_fd);
};

void PrintTo(const foreign_path_case &c, std::ostream *os)
{
    *os << c.name;
}

// Returns the path it was given so that the call can be nested, as in the symbolic link case.
std::string precious_file(const std::string &path)
{
    FILE *t = fopen(path.c_str(), "w");
    fputs("precious\n", t);
    fclose(t);
    return path;
}

// LogFile already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ForeignLogPath : public LogFile, public ::testing::WithParamInterface<foreign_path_case> {};

TEST_P(ForeignLogPath, IsRefusedUntouched)
{
    int keep_fd = -1;
    std::string path = GetParam().make(dir, &keep_fd);
    // Only the makers that call precious_file create this file. For the two FIFO cases it does not
    // exist, and the content check below is skipped.
    std::string witness = dir + "/target";

    // The refusal goes to standard error; capture it.
    fflush(stderr);
    // Keeps the real standard error so that it can be restored. The flush before the switch sends
    // older text to the old target, and the one after the read brings the message into the file
    // before the switch back.
    int saved = dup(STDERR_FILENO);
    std::string err_path = dir + "/stderr";
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    read_text("radius_log_file " + path + "\n");
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err);
    // The reader may be closed only after the read; closed earlier, the case would turn into the
    // one without a reader.
    if (keep_fd >= 0)
        close(keep_fd);

    EXPECT_EQ(config.log_file, nullptr);
    FILE *in = fopen(witness.c_str(), "r");
    if (in != nullptr) {
        char buf[64] = {};
        // An open that truncated the file would leave it empty, and fgets would return null.
        EXPECT_NE(fgets(buf, sizeof buf, in), nullptr);
        fclose(in);
        EXPECT_STREQ(buf, "precious\n");
    }
    FILE *e = fopen(err_path.c_str(), "r");
    char ebuf[256] = {};
    ASSERT_NE(fgets(ebuf, sizeof ebuf, e), nullptr);
    fclose(e);
    EXPECT_EQ(std::string(ebuf), "unable to open " + path + " for logging!!\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignLogPath,
    ::testing::Values(foreign_path_case{"symbolic_link",
                                        [](const std::string &dir, int *) {
                                            std::string link = dir + "/pellwick.log";
                                            // Had the link been followed, the target would be
                                            // truncated or written to, and the witness would no
                                            // longer begin with its text.
                                            symlink(precious_file(dir + "/target").c_str(), link.c_str());
                                            return link;
                                        }},
                      // With a reader attached an unchecked open would not block but write into it.
                      foreign_path_case{"fifo_with_reader",
                                        [](const std::string &dir, int *keep_fd) {
                                            std::string fifo = dir + "/pellwick.log";
                                            // The non-blocking read end below can be opened before
                                            // any writer exists, where a blocking open would wait
                                            // for one.
                                            mkfifo(fifo.c_str(), 0600);
                                            *keep_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                                            return fifo;
                                        }},
                      foreign_path_case{"fifo_without_reader",
                                        [](const std::string &dir, int *) {
                                            std::string fifo = dir + "/pellwick.log";
                                            // A blocking open for writing would wait here for a
                                            // reader that never comes, so the reader of the
                                            // settings has to refuse without hanging.
                                            mkfifo(fifo.c_str(), 0600);
                                            return fifo;
                                        }},
                      foreign_path_case{"file_of_another_user",
                                        [](const std::string &dir, int *) {
                                            // Here the log path is the witness file itself. Giving
                                            // it to another user needs privileges.
                                            std::string path = precious_file(dir + "/target");
                                            chown(path.c_str(), 65534, 65534);
                                            return path;
                                        }}),
    [](const ::testing::TestParamInfo<foreign_path_case> &info) { return std::string(info.param.name); });

// The mask is a set of bits: 1 selects CRIT, 2 INFO and 4 DEBUG, so 6 yields the INFO and DEBUG
// texts in the order of the calls.
struct level_case {
    uint32_t mask;
    const char *expected;
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const level_case &c, std::ostream *os)
{
    *os << c.expected;
}

class LogLevel : public ::testing::TestWithParam<level_case> {};

TEST_P(LogLevel, EmitsOnlySelectedClasses)
{
    reset_config();
    log_capture log(GetParam().mask);
    log_crit("c%d\n", 1);
    log_info("i%d\n", 2);
    // Written without a newline, and the expected text has none either: the logger adds the prefix
    // but no line end.
    log_debug("d%d", 3);
    EXPECT_EQ(log.text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Masks, LogLevel,
                         ::testing::Values(level_case{1, "[CRIT]:c1\n"}, level_case{2, "[INFO]:i2\n"},
                                           level_case{6, "[INFO]:i2\n[DEBUG]:d3"},
                                           level_case{7, "[CRIT]:c1\n[INFO]:i2\n[DEBUG]:d3"},
                                           level_case{0, ""}),
                         [](const ::testing::TestParamInfo<level_case> &info) {
                             return "mask" + std::to_string(info.param.mask);
                         });

TEST(LogMessage, LongTextIsCutToBuffer)
{
    reset_config();
    log_capture log(7);
    std::string big(2000, 'a');
    log_info("%s", big.c_str());
    // The prefix counts towards the limit: 7 characters of "[INFO]:" and 1016 of the 2000 letters
    // make 1023.
    EXPECT_EQ(log.text().size(), 1023u);
}

TEST(LogMessage, StdoutSinkCarriesPrefixedText)
{
    reset_config();
    // Level 1 selects CRIT alone, so the INFO line below must not appear. The fields are set
    // directly, so the settings have to be applied before they count.
    config.log_level = 1;
    config.log_stdout = 1;
    config_apply_log_settings();
    testing::internal::CaptureStdout();
    log_crit("down %s\n", "now");
    log_info("hidden\n");
    std::string out = testing::internal::GetCapturedStdout();
    // Switched off and applied again before the check, so that the sink does not stay active for
    // later tests.
    config.log_stdout = 0;
    config_apply_log_settings();
    EXPECT_EQ(out, "[CRIT]:down now\n");
}

} // namespace

// Support library pieces without sockets: log levels and lines, token
// splitting and shell word handling.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellClient.h"
#include "tesselcommon.h"

namespace {

// Runs Body in a child process (log settings are read once per process) and
// returns what it wrote to the pipe it was given.
std::string inChild(const std::function<void(int)> &Body)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        Body(p[1]);
        // _exit skips exit handlers and stdio flushing, so output the test runner had buffered
        // before the fork is not printed twice. Body must therefore write unbuffered, through
        // writeStr or stderr.
        _exit(0);
    }
    // The parent drops its own write end; otherwise read would never see end of file after the
    // child exits.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid, since a child whose output exceeds the pipe's capacity
    // would block in write and never exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "<child failed>";
    return out;
}

void writeStr(int Fd, const std::string &S)
{
    ssize_t ignored = write(Fd, S.data(), S.size());
    (void)ignored;
}

const dbgOptions kTestOptions = {"TAG", "TESSEL_TEST_LEVELS"};

// ------------------------------------------------------------------ log ---

TEST(LogLevels, SettingsGiveEachModuleItsLevel)
{
    struct Case {
        const char *Setting; // null: variable unset
        std::vector<std::pair<const char *, uint32_t>> Expect;
    };
    // An entry by name beats all= in either order, and of two entries for one name the last wins:
    // "md=2,md=0" gives 0. Entries that lack a name, a value or a non-negative number leave the
    // default of 1, as the "md=x,=3,,nl,profile=-1,all" case shows for md, profile and nl.
    const Case cases[] = {
        {nullptr, {{"md", 1}, {"profile", 1}}},
        {"all=3,md=1", {{"md", 1}, {"profile", 3}}},
        {"md=1,all=3", {{"md", 1}, {"profile", 3}}},
        {"md=2", {{"md", 2}, {"profile", 1}}},
        {"md=2,md=0", {{"md", 0}}},
        {" md = 3 , profile=0", {{"md", 3}, {"profile", 0}}},
        {"md=x,=3,,nl,profile=-1,all", {{"md", 1}, {"profile", 1}, {"nl", 1}}},
        {"", {{"md", 1}}},
    };
    for (const Case &c : cases) {
        std::string got = inChild([&](int fd) {
            if (c.Setting)
                setenv(kTestOptions.LevelsName, c.Setting, 1);
            else
                unsetenv(kTestOptions.LevelsName);
            // A module that exists before the settings are read must still show its configured
            // level afterwards, which the second lookup in the loop checks.
            dbgModule *early = dbgModuleFind(c.Expect.front().first); // made before init
            dbgInit1(&kTestOptions);
            for (auto &[name, level] : c.Expect) {
                dbgModule *m = dbgModuleFind(name);
                (void)early;
                writeStr(fd, std::string(name) + "=" + std::to_string(m->Level) + ";");
            }
        });
        std::string want;
        for (auto &[name, level] : c.Expect)
            want += std::string(name) + "=" + std::to_string(level) + ";";
        EXPECT_EQ(got, want) << "setting " << (c.Setting ? c.Setting : "(unset)");
    }
}

TEST(LogLevels, LevelIsTheThirdWordAndFiltersLines)
{
    std::string got = inChild([](int fd) {
        dup2(fd, 2);
        setenv(kTestOptions.LevelsName, "t=2", 1);
        dbgInit1(&kTestOptions);
        dbgModule *m = dbgModuleFind("t");
        if (dbgModuleFind("t") != m || dbgModuleFind("u") == m)
            fprintf(stderr, "handles differ\n");
        Dbgf(m, 2, "shown %d", 2);
        Dbgf(m, 3, "hidden");
        Dbgf(m, 0, "ends in newline\n");
        // Index 2 is byte offset 8 of the record. The write lowers t from 2 to 0, so the level-1
        // line that follows must disappear.
        reinterpret_cast<uint32_t *>(m)[2] = 0; // callers set the level through the record
        Dbgf(m, 1, "hidden after lowering");
        Dbgf(m, 0, "%s", std::string(3000, 'x').c_str());
        // A line that is off costs the level test only: its arguments are
        // not even evaluated. Negative levels count as 0, no module as level 1.
        int evaluated = 0;
        Dbgf(m, 1, "off %d", ++evaluated);
        Dbgf(m, -1, "negative %d", ++evaluated);
        Dbgf(nullptr, 1, "no module %d", ++evaluated);
        Dbgf(nullptr, 2, "no module off %d", ++evaluated);
        // The prefix "TAG t: " takes 7 characters, so this text of 502 brings the line to 509 and
        // the next one, with 503, to 510. Neither may lose a character.
        Dbgf(m, 0, "%s", std::string(509 - 7, 'y').c_str()); // fills the line buffer to the byte
        Dbgf(m, 0, "%s", std::string(510 - 7, 'z').c_str()); // one byte more
        // Two of the four increments run: the level -1 line logs 1 and the level 1 line without a
        // module logs 2.
        fprintf(stderr, "evaluated %d\n", evaluated);
    });
    // The message that already ends in a newline gets no second one, and a line without a module
    // carries the tag alone, with no name or colon.
    EXPECT_EQ(got, "TAG t: shown 2\nTAG t: ends in newline\nTAG t: " + std::string(3000, 'x') + "\n" +
                       "TAG t: negative 1\nTAG no module 2\nTAG t: " + std::string(502, 'y') +
                       "\nTAG t: " + std::string(503, 'z') + "\nevaluated 2\n");
}

// Lines of plain conversions are formatted without the C library; every
// line must still read exactly as printf would write it, including the
// conversions handed back to the C library.
TEST(LogLevels, LinesReadAsPrintfWritesThem)
{
    struct Case {
        std::function<void(dbgModule *)> Log;
        std::string Want;
    };
    const char *none = nullptr;
    // INT_MIN has no positive counterpart in int, so a converter that just negates it would fail
    // here; UINT_MAX shows that %u is not read as signed.
    const Case cases[] = {
        {[](dbgModule *m) { Dbgf(m, 1, "num_entries: %d", 16); }, "num_entries: 16"},
        {[](dbgModule *m) { Dbgf(m, 1, "%d %d %d", 0, -7, INT_MIN); }, "0 -7 -2147483648"},
        {[](dbgModule *m) { Dbgf(m, 1, "%i|%u|%u", INT_MAX, 0u, UINT_MAX); }, "2147483647|0|4294967295"},
        {[](dbgModule *m) { Dbgf(m, 1, "%x %x", 0u, 0xdeadbeefu); }, "0 deadbeef"},
        {[](dbgModule *m) { Dbgf(m, 1, "[%s][%s]%s", "", "br-lan", "x"); }, "[][br-lan]x"},
        {[](dbgModule *m) { Dbgf(m, 1, "100%% of %d%%", 3); }, "100% of 3%"},
        {[](dbgModule *m) { Dbgf(m, 1, "%s: Enter", "switchUpdateForwardTbl"); },
         "switchUpdateForwardTbl: Enter"},
        // Left to the C library: width, flags, length, other conversions, a null string.
        {[](dbgModule *m) { Dbgf(m, 1, "%5d|%-3d|%02x|%08X", 42, 7, 10u, 0xabu); }, "   42|7  |0a|000000AB"},
        {[](dbgModule *m) { Dbgf(m, 1, "%ld %lu %c", -5L, 6UL, 'q'); }, "-5 6 q"},
        {[none](dbgModule *m) { Dbgf(m, 1, "%s", none); }, "(null)"},
        {[](dbgModule *m) { Dbgf(m, 1, "%d then %5s", 1, "ab"); }, "1 then    ab"},
    };
    for (const Case &c : cases) {
        std::string got = inChild([&c](int fd) {
            dup2(fd, 2);
            dbgInit1(&kTestOptions);
            c.Log(dbgModuleFind("t"));
        });
        EXPECT_EQ(got, "TAG t: " + c.Want + "\n");
    }
}

// ------------------------------------------------------------ splitting ---

TEST(SplitByToken, CommaLists)
{
    struct Case {
        const char *Text;
        int Max;
        std::vector<std::string> Want;
    };
    // A slot of 16 holds 15 characters and the terminator, so the 26 letters are cut after "o" and
    // the rest does not become another token. Blanks are trimmed at a token's ends but kept inside
    // it, and empty tokens take no slot.
    const Case cases[] = {
        {"kev0,kev1", 52, {"kev0", "kev1"}},
        {" kev0 , \tkev1\t", 52, {"kev0", "kev1"}},
        {"kev0", 52, {"kev0"}},
        {"", 52, {}},
        {",,a,,b,", 52, {"a", "b"}},
        {"abcdefghijklmnopqrstuvwxyz", 52, {"abcdefghijklmno"}},
        {"a,b,c,d", 2, {"a", "b"}},
        {"br-lan, br guest", 52, {"br-lan", "br guest"}},
    };
    for (const Case &c : cases) {
        char slots[52][16];
        // 0x7f marks unwritten slots; it is positive whether char is signed or not, so the later
        // comparison with an int holds.
        memset(slots, 0x7f, sizeof slots);
        int n = splitByToken(c.Text, c.Max, 16, slots, ',');
        std::vector<std::string> got;
        for (int i = 0; i < n; i++)
            got.emplace_back(slots[i]);
        EXPECT_EQ(got, c.Want) << "text \"" << c.Text << "\"";
        if (n < 52) {
            EXPECT_EQ(slots[n][0], 0x7f) << "slot after the last token was written";
        }
    }
    EXPECT_EQ(splitByToken(nullptr, 52, 16, nullptr, ','), 0);
}

TEST(ShellWords, WalkCompareAndCopy)
{
    const char *text = "  -m 12\tlow  ";
    const char *w = cmdWordFirst(text);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(cmdWordEq(w, "-m"));
    // The whole word must match: neither a prefix of it nor a longer text counts as equal.
    EXPECT_FALSE(cmdWordEq(w, "-"));
    EXPECT_FALSE(cmdWordEq(w, "-mx"));
    EXPECT_EQ(cmdWordLen(w), 2);
    w = cmdWordNext(w);
    char buf[3];
    cmdWordCopy(buf, w, sizeof buf);
    EXPECT_STREQ(buf, "12");
    w = cmdWordNext(w);
    cmdWordCopy(buf, w, sizeof buf);
    EXPECT_STREQ(buf, "lo") << "copy is cut to the buffer";
    EXPECT_EQ(cmdWordNext(w), nullptr);
    EXPECT_EQ(cmdWordFirst("   "), nullptr);
    // buf still holds "lo" here, so the empty result proves that a null word writes the
    // terminator.
    cmdWordCopy(buf, nullptr, sizeof buf);
    EXPECT_STREQ(buf, "");
}

} // namespace

// The status document's text: JSON string escaping, the size bound, and the
// answer each request line gets.
#include "statusSock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies by Len, so a stray NUL inside the text would show up in a comparison. Null Data, the
// empty state, reads as "" because std::string must not be built from a null pointer.
std::string text(const statusText &t)
{
    return t.Data ? std::string(t.Data, t.Len) : std::string();
}

struct EscapeCase {
    const char *in;
    const char *out;
};

TEST(StatusText, StringsAreWrittenAsJson)
{
    const EscapeCase cases[] = {
        {"br-lan", "\"br-lan\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"tab\there", "\"tab\\u0009here\""},
        {"nl\n", "\"nl\\u000a\""},
        {"del\x7f", "\"del\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, // UTF-8 bytes pass as they are
    };
    for (const EscapeCase &c : cases) {
        statusText t = {};
        statusTextString(&t, c.in);
        EXPECT_EQ(text(t), c.out) << c.in;
        EXPECT_FALSE(t.Failed);
        statusTextFree(&t);
    }
}

TEST(StatusText, GrowsUpToItsBoundAndThenFails)
{
    statusText t = {};
    std::string chunk(1000, 'x');
    size_t appended = 0;
    // The second condition ends the loop even if Failed is never set. With 1000-byte pieces, 1048
    // fit (1,048,000 bytes) and the next would pass the bound of 1,048,576.
    while (!t.Failed && appended < 2 * STATUS_TEXT_MAX) {
        statusTextAppend(&t, "%s", chunk.c_str());
        appended += chunk.size();
    }
    EXPECT_TRUE(t.Failed);
    EXPECT_LT(t.Len, STATUS_TEXT_MAX);
    EXPECT_EQ(t.Len % chunk.size(), 0u) << "a piece that did not fit is left out whole";
    EXPECT_EQ(t.Data[t.Len], '\0');
    statusTextFree(&t);
    EXPECT_EQ(t.Data, nullptr);
    EXPECT_EQ(t.Len, 0u);
}

void smallDocument(statusText *t)
{
    statusTextAppend(t, "{\"ok\":true}");
}

void hugeDocument(statusText *t)
{
    std::string chunk(4096, 'y');
    // The inclusive bound makes 257 appends of 4096 bytes: 256 fill STATUS_TEXT_MAX exactly and
    // the last goes past it. Failed is not looked at here, so noticing it is left to
    // statusSockAnswer.
    for (size_t n = 0; n <= STATUS_TEXT_MAX; n += chunk.size())
        statusTextAppend(t, "%s", chunk.c_str());
}

TEST(StatusSockAnswer, EachLineGetsItsAnswer)
{
    struct Case {
        // A std::string rather than a C string, so that a line can hold a NUL: "status\0x" is 8
        // bytes, and a comparison that stopped at the NUL would take it for "status".
        std::string line;
        statusBuildFn build;
        const char *answer;
    };
    const Case cases[] = {
        {"status", smallDocument, "{\"ok\":true}\n"},
        {"status\r", smallDocument, "{\"ok\":true}\n"},
        {"STATUS", smallDocument, "{\"error\":\"unknown request\"}\n"},
        {"status ", smallDocument, "{\"error\":\"unknown request\"}\n"},
        {"statu", smallDocument, "{\"error\":\"unknown request\"}\n"},
        {"", smallDocument, "{\"error\":\"unknown request\"}\n"},
        {std::string("status\0x", 8), smallDocument, "{\"error\":\"unknown request\"}\n"},
        {"status", hugeDocument, "{\"error\":\"status too large\"}\n"},
    };
    for (const Case &c : cases) {
        statusText t = {};
        statusSockAnswer(c.line.data(), c.line.size(), c.build, &t);
        // Compares the whole text, so for hugeDocument nothing of the partly built document may
        // remain before the error object.
        EXPECT_EQ(text(t), c.answer) << c.line;
        statusTextFree(&t);
    }
}

} // namespace

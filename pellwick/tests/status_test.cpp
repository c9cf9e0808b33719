// The status document's strings and request lines: operator texts (server
// names, the interface) must not break the JSON a script reads.
#include <gtest/gtest.h>

#include <string>

#include "status.h"

namespace {

// Checks how text becomes a JSON string, how an error turns into a one-line document and which
// request line asks for the status. The functions under test work on strings and lengths alone, so
// tables of input and expected result suffice.
TEST(StatusText, OperatorTextsStayOneJsonString)
{
    struct {
        const char *text;
        const char *json;
    } cases[] = {
        {"radius.example", "\"radius.example\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext\ttab\r", "\"line\\u000anext\\u0009tab\\u000d\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"h\xc3\xa4ll", "\"h\xc3\xa4ll\""},
        {"", "\"\""},
        {nullptr, "null"},
    };
    for (const auto &c : cases) {
        // Starting with a bracket shows that the function appends and leaves earlier text alone.
        std::string out = "[";
        status_json_string(&out, c.text);
        // A null pointer must not be streamed as a C string, hence the substitute in the message.
        EXPECT_EQ(out, std::string("[") + c.json) << (c.text ? c.text : "(null)");
    }
}

TEST(StatusText, ErrorDocumentIsOneLine)
{
    std::string out;
    status_error_document(&out, "no daemon serves \"x\"\n");
    // The newline inside the message is escaped; the only real one ends the document.
    EXPECT_EQ(out, "{\"error\":\"no daemon serves \\\"x\\\"\\u000a\"}\n");
}

TEST(StatusRequest, OnlyTheStatusLineAsksForTheDocument)
{
    struct {
        const char *line;
        int kind;
    } cases[] = {
        {"status", STATUS_REQUEST_STATUS}, {"status\r", STATUS_REQUEST_STATUS},
        {"status ", STATUS_REQUEST_BAD},   {"Status", STATUS_REQUEST_BAD},
        {"statusx", STATUS_REQUEST_BAD},   {"statu", STATUS_REQUEST_BAD},
        {"", STATUS_REQUEST_BAD},          {"\r", STATUS_REQUEST_BAD},
    };
    // One trailing carriage return is accepted, while a trailing space or another case is not.
    for (const auto &c : cases)
        EXPECT_EQ(status_parse_request(c.line, std::string(c.line).size()), c.kind) << c.line;
    // The length counts, not a terminator inside the line.
    EXPECT_EQ(status_parse_request("status\0x", 8), STATUS_REQUEST_BAD);
}

} // namespace

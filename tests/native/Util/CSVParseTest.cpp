/*
 * Tests a CSV parser by running it over inputs and recording every observer call it makes: each
 * field with its work-buffer offset and number, each row end with its span, field count and
 * reason, and each error code. RecordingObserver turns the calls into Events, expectEvents
 * compares them with a case's expected list, and PrintTo and visible make any mismatch readable.
 * Each case checks that all fields of one scan point into a single work buffer. The cases pin down
 * blanks, quotes, line ends, unterminated quotes, reading past the given length and reuse of one
 * parser for several scans.
 */
#include "native/Util/CSVParse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Kelvra::CSVParse::Parse;

// One call the parser made on its observer.
struct Event {
    // Members a kind does not use stay zero or empty, and the helpers below fill them the same
    // way, so operator== can compare all six members whatever the kind.
    enum Kind { Field, Row, Error } kind;
    std::string text; // Field: the field's bytes
    std::size_t first = 0; // Field: offset in the work buffer; Row: row start in the input
    std::size_t second = 0; // Field: length; Row: row length
    int third = 0; // Field: field number; Row: field count; Error: code
    int fourth = 0; // Row: reason

    // Every member takes part, so a wrong offset or a stray value in an unused member fails a case
    // just like wrong text does.
    bool operator==(const Event& other) const
    {
        return kind == other.kind && text == other.text && first == other.first && second == other.second
            && third == other.third && fourth == other.fourth;
    }
};

// Renders bytes for failure messages: line end, carriage return and tab become backslash escapes,
// and any other control or non-ASCII byte becomes \x and two hex digits, so byte 0xC3 shows as the
// four characters \xC3.
std::string visible(const std::string& bytes)
{
    std::string shown;
    for (const char c : bytes) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            // Four characters and the terminator fit easily in eight bytes.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            shown += hex;
        } else
            shown += c;
    }
    return shown;
}

// Googletest finds this through argument-dependent lookup and uses it to print Events when the
// vector comparison fails; each kind prints only the members it uses.
void PrintTo(const Event& event, std::ostream* os)
{
    switch (event.kind) {
    case Event::Field:
        *os << "field(\"" << visible(event.text) << "\" length " << event.second << " at " << event.first << " #"
            << event.third << ")";
        break;
    case Event::Row:
        *os << "row(start " << event.first << " length " << event.second << " fields " << event.third << " reason "
            << event.fourth << ")";
        break;
    case Event::Error:
        *os << "error(" << event.third << ")";
        break;
    }
}

// The length is taken from the text, so a case states only the bytes, the work-buffer offset and
// the field number.
Event field(const std::string& text, std::size_t offset, int number)
{
    return {Event::Field, text, offset, text.size(), number, 0};
}

Event row(std::size_t start, std::size_t length, int fields, int reason)
{
    return {Event::Row, {}, start, length, fields, reason};
}

Event error(int code)
{
    return {Event::Error, {}, 0, 0, code, 0};
}

// Records every call and checks that all fields of one scan point into one work buffer.
class RecordingObserver : public Kelvra::CSVParse::Observe {
public:
    // Steps back offset bytes from text to find the start of the work buffer; every field of one
    // scan must give the same start, and one mismatch turns consistentBuffer false for good. Only
    // a pointer and a length arrive, so the bytes are copied into the event here.
    void onField(const char* text, std::size_t length, std::size_t offset, int fieldNumber) override
    {
        const char* base = text - offset;
        // The first field only records the start, since m_base is null until then.
        if (m_base && base != m_base)
            m_consistentBuffer = false;
        m_base = base;
        events.push_back({Event::Field, std::string(text, length), offset, length, fieldNumber, 0});
    }

    void onEndOfRow(std::size_t rowStart, std::size_t rowLength, int fieldCount, int reason) override
    {
        events.push_back({Event::Row, {}, rowStart, rowLength, fieldCount, reason});
    }

    void onError(int code) override { events.push_back({Event::Error, {}, 0, 0, code, 0}); }

    bool consistentBuffer() const { return m_consistentBuffer; }

    std::vector<Event> events;

private:
    const char* m_base = nullptr;
    bool m_consistentBuffer = true;
};

// One scenario: a name for failure messages, the input bytes and every event expected, in call
// order.
struct Case {
    const char* name;
    std::string input;
    std::vector<Event> expected;
};

// A new observer and parser per case keep state from leaking between cases, and the length is
// passed explicitly rather than found by a terminator.
void expectEvents(const Case& c)
{
    RecordingObserver observer;
    Parse parser(&observer);
    parser.parse(c.input.data(), c.input.size());
    EXPECT_EQ(observer.events, c.expected) << c.name << ": \"" << visible(c.input) << "\"";
    EXPECT_TRUE(observer.consistentBuffer()) << c.name;
}

// In these cases each non-empty field takes its bytes plus one in the work buffer and an empty
// field takes none: "a,b,c" puts fields at 0, 2 and 4, while ",," puts all three at 0. Reason 1
// marks a row ended by a line end and 2 one ended by the input; the row length leaves out the line
// end, so "a,\"b\",c\n" is a 7-byte row.
TEST(CSVParseTest, FieldsAndRowEnds)
{
    const Case cases[] = {
        {"three fields, no line end", "a,b,c", {field("a", 0, 0), field("b", 2, 1), field("c", 4, 2), row(0, 5, 3, 2)}},
        {"quoted middle field, line end", "a,\"b\",c\n",
            {field("a", 0, 0), field("b", 2, 1), field("c", 4, 2), row(0, 7, 3, 1)}},
        {"separator and doubled quotes inside quotes", "a,\"b,\"\"c\"\"\",d\n",
            {field("a", 0, 0), field("b,\"c\"", 2, 1), field("d", 8, 2), row(0, 13, 3, 1)}},
        {"trailing separator at input end", "a,", {field("a", 0, 0), field("", 2, 1), row(0, 2, 2, 2)}},
        {"trailing separator before line end", "a,\n", {field("a", 0, 0), field("", 2, 1), row(0, 2, 2, 1)}},
        {"separators only", ",,", {field("", 0, 0), field("", 0, 1), field("", 0, 2), row(0, 2, 3, 2)}},
        {"leading empty field", ",a", {field("", 0, 0), field("a", 0, 1), row(0, 2, 2, 2)}},
        {"blank-only field is empty", "a,  ,b", {field("a", 0, 0), field("", 2, 1), field("b", 2, 2), row(0, 6, 3, 2)}},
        {"utf-8 passes through", "\xC3\xA9t\xC3\xA9,\xE2\x82\xAC\n",
            {field("\xC3\xA9t\xC3\xA9", 0, 0), field("\xE2\x82\xAC", 6, 1), row(0, 9, 2, 1)}},
        {"empty input", "", {}},
    };
    for (const Case& c : cases)
        expectEvents(c);
}

// Blanks are spaces and tabs, cut only from unquoted text and from around a quoted field; a line
// of blanks alone gives neither fields nor a row. The row length still counts cut blanks: "  a
// ,b" is a 7-byte row with "a" at 0 and "b" at 2.
TEST(CSVParseTest, BlanksAroundAndInsideFields)
{
    const Case cases[] = {
        {"blanks around an unquoted field are cut", "  a  ,b", {field("a", 0, 0), field("b", 2, 1), row(0, 7, 2, 2)}},
        {"tabs count as blanks", "\ta\t,\tb", {field("a", 0, 0), field("b", 2, 1), row(0, 6, 2, 2)}},
        {"inner blanks stay", "a b , c", {field("a b", 0, 0), field("c", 4, 1), row(0, 7, 2, 2)}},
        {"trailing blanks cut at input end", "a  ", {field("a", 0, 0), row(0, 3, 1, 2)}},
        {"trailing blanks cut before line end", "a \t\nb",
            {field("a", 0, 0), row(0, 3, 1, 1), field("b", 2, 0), row(4, 1, 1, 2)}},
        {"blanks inside quotes stay", "\"  a  \"", {field("  a  ", 0, 0), row(0, 7, 1, 2)}},
        {"blanks before and after a quoted field", "  \"a b\"  ,  c  \n",
            {field("a b", 0, 0), field("c", 4, 1), row(0, 15, 2, 1)}},
        {"a blank-only line is no row", "  \n\t\n", {}},
    };
    for (const Case& c : cases)
        expectEvents(c);
}

// Doubled quotes inside quotes collapse to one, whatever follows a closing quote up to the
// separator is dropped, and a quote that does not open a field is kept as text. An empty quoted
// field still advances the work buffer by one: in "\"\",a" the "a" lands at offset 1.
TEST(CSVParseTest, QuotesInAndAfterFields)
{
    const Case cases[] = {
        {"text after a closing quote is ignored", "\"a\"x,b", {field("a", 0, 0), field("b", 2, 1), row(0, 6, 2, 2)}},
        {"a second quoted part after the closing quote is ignored", "\"a\" \"b\",c",
            {field("a", 0, 0), field("c", 2, 1), row(0, 9, 2, 2)}},
        {"quote inside an unquoted field", "a\"b", {field("a\"b", 0, 0), row(0, 3, 1, 2)}},
        {"quoted text after unquoted text stays as it is", "a \"b\",c",
            {field("a \"b\"", 0, 0), field("c", 6, 1), row(0, 7, 2, 2)}},
        {"empty quoted field", "\"\",a", {field("", 0, 0), field("a", 1, 1), row(0, 4, 2, 2)}},
        {"quoted field holding one quote", "\"\"\"\"", {field("\"", 0, 0), row(0, 4, 1, 2)}},
        {"doubled quotes around text", "\"\"\"a\"\"\"\n", {field("\"a\"", 0, 0), row(0, 7, 1, 1)}},
        {"line end inside quotes", "\"a\nb\",c\n", {field("a\nb", 0, 0), field("c", 4, 1), row(0, 7, 2, 1)}},
        {"crlf inside quotes", "\"a\r\nb\"", {field("a\r\nb", 0, 0), row(0, 6, 1, 2)}},
    };
    for (const Case& c : cases)
        expectEvents(c);
}

// In "a,b\r\nc,d\r\n" the first row stops before the \r (length 3) and the second starts at offset
// 4, the \n, so its length 4 covers "\nc,d". After a separator the \r is counted instead and the
// next row starts after the \n. Empty lines before a row join its span: "a\n\n\nb\n" gives row(2,
// 3). A \r with no \n after it is ordinary field text.
TEST(CSVParseTest, LineEnds)
{
    const Case cases[] = {
        {"empty lines between rows are skipped, the next row starts at the first of them", "a\n\n\nb\n",
            {field("a", 0, 0), row(0, 1, 1, 1), field("b", 2, 0), row(2, 3, 1, 1)}},
        {"only empty lines", "\n\n\r\n", {}},
        {"crlf after an unquoted field: the next row starts at the \\n", "a,b\r\nc,d\r\n",
            {field("a", 0, 0), field("b", 2, 1), row(0, 3, 2, 1), field("c", 4, 0), field("d", 6, 1), row(4, 4, 2, 1)}},
        {"crlf after an unquoted field, last row without line end", "a\r\nb",
            {field("a", 0, 0), row(0, 1, 1, 1), field("b", 2, 0), row(2, 2, 1, 2)}},
        {"crlf after a separator consumes the \\n", "a,\r\nb",
            {field("a", 0, 0), field("", 2, 1), row(0, 3, 2, 1), field("b", 2, 0), row(4, 1, 1, 2)}},
        {"crlf after a closing quote", "\"a\"\r\nb",
            {field("a", 0, 0), row(0, 3, 1, 1), field("b", 2, 0), row(4, 2, 1, 2)}},
        {"lf after a closing quote", "\"a\"\nb",
            {field("a", 0, 0), row(0, 3, 1, 1), field("b", 2, 0), row(4, 1, 1, 2)}},
        {"crlf empty line before the first row", "\r\na", {field("a", 0, 0), row(0, 3, 1, 2)}},
        {"crlf empty lines between rows", "a\r\n\r\nb",
            {field("a", 0, 0), row(0, 1, 1, 1), field("b", 2, 0), row(2, 4, 1, 2)}},
        {"lone cr inside an unquoted field", "a\rb\n", {field("a\rb", 0, 0), row(0, 3, 1, 1)}},
        {"lone cr ending the input stays in the field", "a\r", {field("a\r", 0, 0), row(0, 2, 1, 2)}},
        {"lone cr starting a field", "\rx", {field("\rx", 0, 0), row(0, 2, 1, 2)}},
        {"lone cr inside quotes", "\"a\rb\"", {field("a\rb", 0, 0), row(0, 5, 1, 2)}},
        {"blank-only last line", "a\n  ", {field("a", 0, 0), row(0, 1, 1, 1)}},
    };
    for (const Case& c : cases)
        expectEvents(c);
}

// An opening quote that never closes yields error 1 and then a row with reason 0 that runs to the
// end of the input. Fields before the quote in that row are still reported and counted, so
// "a,\"bc" ends with row(0, 5, 1, 0). A doubled quote at the end does not close the field.
TEST(CSVParseTest, UnterminatedQuotedField)
{
    const Case cases[] = {
        {"alone", "\"abc", {error(1), row(0, 4, 0, 0)}},
        {"after an earlier field", "a,\"bc", {field("a", 0, 0), error(1), row(0, 5, 1, 0)}},
        {"in a later row", "x\n\"y", {field("x", 0, 0), row(0, 1, 1, 1), error(1), row(2, 2, 0, 0)}},
        {"ending in a doubled quote", "\"a\"\"", {error(1), row(0, 4, 0, 0)}},
        {"holding a line end", "\"a\nb", {error(1), row(0, 4, 0, 0)}},
        {"just the quote", "\"", {error(1), row(0, 1, 0, 0)}},
    };
    for (const Case& c : cases)
        expectEvents(c);
}

// Each buffer holds bytes past the length handed to parse, and the expectations hold only if those
// bytes are never looked at; length 0 gives no events although the buffer holds text.
TEST(CSVParseTest, NothingBeyondTheGivenLengthIsRead)
{
    struct Bounded {
        const char* name;
        std::string buffer;
        std::size_t length;
        std::vector<Event> expected;
    };
    const Bounded cases[] = {
        // A quote after the end would make the closing quote a doubled one.
        {"closing quote at the end", "\"a\"\"x", 3, {field("a", 0, 0), row(0, 3, 1, 2)}},
        // A "\n" after the end would make the "\r" a line end.
        {"cr at the end", "a\r\n", 2, {field("a\r", 0, 0), row(0, 2, 1, 2)}},
        {"nothing at all", "a,b", 0, {}},
    };
    for (const Bounded& c : cases) {
        RecordingObserver observer;
        // A temporary parser is enough here, since the events stay in the observer.
        Parse(&observer).parse(c.buffer.data(), c.length);
        EXPECT_EQ(observer.events, c.expected) << c.name;
    }
}

// One parser serves two scans: the error and row of the unterminated first scan do not carry over,
// and the second scan's row starts at 0 with its first field at offset 0 again.
TEST(CSVParseTest, ParserServesSeveralScans)
{
    RecordingObserver observer;
    Parse parser(&observer);
    parser.parse("\"open", 5);
    parser.parse("a,b", 3);
    const std::vector<Event> expected{error(1), row(0, 5, 0, 0), field("a", 0, 0), field("b", 2, 1), row(0, 3, 2, 2)};
    EXPECT_EQ(observer.events, expected);
}

} // namespace

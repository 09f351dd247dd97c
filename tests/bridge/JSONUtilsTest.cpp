/*
 * Tests Kelvra::JS::getDocument and toJSONText against a log sink that records every line written.
 * GetDocumentTest installs a fresh LineSink before each test and shares its line store with the
 * fixture, so a test can count all lines or pick out getDocument's error records. getDocument is
 * checked for its return code, for the null document it leaves on failure, for reading only the
 * first value, for its nesting limit and for a leading byte order mark. toJSONText is checked for
 * compact output, "" for null, members dropped by name and values nested too deep.
 */
#include "bridge/JSONUtils.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "native/Util/Logging.h"

namespace {

using Kelvra::JS::getDocument;
using Kelvra::JS::toJSONText;

// Keeps every line the log dispatcher writes.
class LineSink : public Kelvra::Logger {
public:
    // Held through a shared pointer because the logging singleton takes the sink while the fixture
    // goes on reading the same lines. The mutex guards the vector between write and the fixture's
    // readers.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
    };

    explicit LineSink(std::shared_ptr<Lines> lines)
        : m_lines(std::move(lines))
    {
    }

    // Only write matters for these tests; the other Logger hooks do nothing.
    void attach(std::stringstream&) override {}
    void stop() override {}
    void startNewLogFile() override {}
    void write(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(m_lines->mutex);
        // One write may carry several lines, so it is split at newlines and each line is stored
        // alone, which lets the filters below match single records.
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            m_lines->all.push_back(line);
    }

private:
    std::shared_ptr<Lines> m_lines;
};

class GetDocumentTest : public ::testing::Test {
protected:
    // Each test gets a new sink and a new store, so every count begins at zero.
    void SetUp() override { Kelvra::Logging::instance().setLogger(std::make_unique<LineSink>(m_lines)); }

    // The lines of the parse-error record of this component.
    std::vector<std::string> parseErrorLines() const
    {
        std::lock_guard<std::mutex> guard(m_lines->mutex);
        std::vector<std::string> found;
        for (const std::string& line : m_lines->all) {
            // The pattern picks records at level E from component JSONUtils in getDocument, so log
            // lines from elsewhere are not counted.
            if (line.find(" : E JSONUtils : getDocument : ") != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

    std::size_t lineCount() const
    {
        std::lock_guard<std::mutex> guard(m_lines->mutex);
        return m_lines->all.size();
    }

private:
    std::shared_ptr<LineSink::Lines> m_lines = std::make_shared<LineSink::Lines>();
};

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size check comes first so that text.size() - tail.size() cannot wrap around for a short
    // text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(GetDocumentTest, ParsesAValueAndLogsNothing)
{
    rapidjson::Document document;
    ASSERT_EQ(getDocument(R"({"a":[1,2.5,"x"],"b":{"c":true}})", document), 0);

    ASSERT_TRUE(document.IsObject());
    ASSERT_TRUE(document["a"].IsArray());
    EXPECT_EQ(document["a"].Size(), 3u);
    EXPECT_EQ(document["a"][0].GetInt(), 1);
    EXPECT_DOUBLE_EQ(document["a"][1].GetDouble(), 2.5);
    EXPECT_STREQ(document["a"][2].GetString(), "x");
    EXPECT_TRUE(document["b"]["c"].GetBool());
    // lineCount counts every line, not only getDocument's, so a successful parse writes nothing to
    // the log at all.
    EXPECT_EQ(lineCount(), 0u);
}

TEST_F(GetDocumentTest, TextAfterTheFirstValueIsNotExamined)
{
    struct Case {
        const char* text;
        unsigned elements;
    };
    // Parsing stops after the first complete value. "[1,2][3]" gives the two-element array, and
    // nothing is reported for the text that follows.
    const Case cases[] = {
        {"[1,2] trailing words", 2},
        {"[1,2][3]", 2},
        {"[] }}}", 0},
        {"  [7]\n\n{", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rapidjson::Document document;
        ASSERT_EQ(getDocument(c.text, document), 0);
        ASSERT_TRUE(document.IsArray());
        EXPECT_EQ(document.Size(), c.elements);
    }
    EXPECT_TRUE(parseErrorLines().empty());
}

TEST_F(GetDocumentTest, ReturnsTheParseErrorCodeLeavesNullAndLogsIt)
{
    // The texts hold no colon, which the log line would rewrite, so each shows in the "json" field as is.
    struct Case {
        const char* text;
        int code;
    };
    // The codes are rapidjson's ParseErrorCode values, returned as they are. For example, 1 is for
    // empty text, 7 for a missing comma or bracket in an array, and 13 for a number too big for a
    // double, as 2e308 is.
    const Case cases[] = {
        {"", 1},
        {"tru", 3},
        {"{1}", 4},
        {"{\"a\" 1}", 5},
        {"[1,2", 7},
        {"[1 2]", 7},
        {"\"\\u12G4\"", 8},
        {"\"\\uD800\"", 9},
        {"\"\\x\"", 10},
        {"\"open", 11},
        {"1e400", 13},
        {"[1,2e308]", 13},
        {"1.", 14},
        {"1e", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The store keeps lines from earlier iterations, so the count is taken before each call
        // and exactly one new record is expected.
        const std::size_t before = parseErrorLines().size();
        rapidjson::Document document;
        // Filling the document first shows that a failed parse resets it to null rather than
        // keeping the old value.
        document.Parse(R"({"previous":[1,2,3]})");
        ASSERT_TRUE(document.IsObject());

        EXPECT_EQ(getDocument(c.text, document), c.code);

        EXPECT_TRUE(document.IsNull());
        const std::vector<std::string> lines = parseErrorLines();
        ASSERT_EQ(lines.size(), before + 1);
        const std::string& line = lines.back();
        EXPECT_NE(line.find("json = " + std::string(c.text) + " : "), std::string::npos) << line;
        // The code follows the message with no blank, as in "Unable to parse JSON7".
        EXPECT_TRUE(endsWith(line, " Unable to parse JSON" + std::to_string(c.code))) << line;
    }
}

TEST_F(GetDocumentTest, ErrorInsideAnObjectMemberCarriesTheWholeText)
{
    rapidjson::Document document;
    // 6 is the code for a missing comma or closing brace in an object. The record still shows the
    // whole input, not only the part after the error.
    EXPECT_EQ(getDocument(R"({"a":1 "b":2})", document), 6);

    EXPECT_TRUE(document.IsNull());
    const std::vector<std::string> lines = parseErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    // The log line shows a colon in a field value as "-".
    EXPECT_NE(lines[0].find(R"(json = {"a"-1 "b"-2} : )"), std::string::npos) << lines[0];
    EXPECT_TRUE(endsWith(lines[0], " Unable to parse JSON6")) << lines[0];
}

TEST_F(GetDocumentTest, WhiteSpaceOnlyTextIsAnEmptyDocument)
{
    for (const char* text : {" ", "\n\t  \r\n"}) {
        rapidjson::Document document;
        // Text of blanks alone fails like empty text, with code 1, and is logged the same way.
        EXPECT_EQ(getDocument(text, document), 1);
        EXPECT_TRUE(document.IsNull());
    }
    const std::vector<std::string> lines = parseErrorLines();
    ASSERT_EQ(lines.size(), 2u);
    // lines[1] is the record of the second text, since both runs of the loop log into the same
    // store.
    EXPECT_TRUE(endsWith(lines[1], " Unable to parse JSON1")) << lines[1];
}

TEST_F(GetDocumentTest, ReusedDocumentTakesTheNewValue)
{
    rapidjson::Document document;
    ASSERT_EQ(getDocument(R"({"first":1})", document), 0);
    // A second parse into the same document replaces the first value rather than merging with it.
    ASSERT_EQ(getDocument("[true]", document), 0);

    ASSERT_TRUE(document.IsArray());
    ASSERT_EQ(document.Size(), 1u);
    EXPECT_TRUE(document[0].GetBool());
}

TEST_F(GetDocumentTest, NullAndScalarDocumentsAreValid)
{
    rapidjson::Document document;
    // "null" parses with 0 yet leaves IsNull true, so only the return code tells success from
    // failure.
    EXPECT_EQ(getDocument("null", document), 0);
    EXPECT_TRUE(document.IsNull());
    EXPECT_EQ(getDocument("\"text\"", document), 0);
    EXPECT_STREQ(document.GetString(), "text");
    EXPECT_EQ(getDocument("42", document), 0);
    EXPECT_EQ(document.GetInt(), 42);
    EXPECT_TRUE(parseErrorLines().empty());
}

TEST(ToJSONTextTest, NullValueIsTheEmptyText)
{
    // A null value writes as the empty text, not as null, whether it was built null or set null
    // after a failed parse.
    const rapidjson::Value null;
    EXPECT_EQ(toJSONText(null), "");

    rapidjson::Document failed;
    failed.Parse("[");
    failed.SetNull();
    EXPECT_EQ(toJSONText(failed), "");
}

TEST(ToJSONTextTest, WritesCompactText)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // Whitespace is dropped and escapes in strings are written back. UTF-8 bytes pass through, an
    // integer beyond 32 bits keeps all its digits, and 0.1 prints in its short form.
    const Case cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {" { \"a\" : [ 1 , 2.5 , \"x\" , true , false , null ] ,\n \"b\" : { } } ",
            R"({"a":[1,2.5,"x",true,false,null],"b":{}})"},
        {R"({"q":"say \"hi\"\n\\"})", R"({"q":"say \"hi\"\n\\"})"},
        {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        {"-3000000000", "-3000000000"},
        {"0.1", "0.1"},
        {"true", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        rapidjson::Document document;
        document.Parse(c.input);
        ASSERT_FALSE(document.HasParseError());
        EXPECT_EQ(toJSONText(document), c.expected);
    }
}

TEST(ToJSONTextTest, TextLongerThanTheInitialBufferIsWhole)
{
    // Five members of 1000 characters each give over 5000 characters of output, and all of it must
    // come back in one piece.
    const std::string word(1000, 'w');
    rapidjson::Document document;
    document.SetObject();
    for (int i = 0; i < 5; ++i) {
        rapidjson::Value key(("k" + std::to_string(i)).c_str(), document.GetAllocator());
        rapidjson::Value value(word.c_str(), document.GetAllocator());
        document.AddMember(key, value, document.GetAllocator());
    }

    const std::string text = toJSONText(document);

    std::string expected = "{";
    for (int i = 0; i < 5; ++i)
        expected += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + word + "\"";
    expected += "}";
    EXPECT_EQ(text, expected);
}

TEST(ToJSONTextTest, WritesANestedValueOfADocument)
{
    rapidjson::Document document;
    document.Parse(R"({"outer":{"inner":[1,{"x":null}]}})");
    ASSERT_FALSE(document.HasParseError());

    EXPECT_EQ(toJSONText(document["outer"]), R"({"inner":[1,{"x":null}]})");
    // A null member inside an object also gives "", by the same rule as a null document.
    EXPECT_EQ(toJSONText(document["outer"]["inner"][1]["x"]), "");
}

TEST(ToJSONTextTest, ListedMembersAreLeftOutWhereverTheyStand)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // A member whose name is in the set is dropped with its whole value at any depth. Strings and
    // array elements equal to a listed name stay, and names must match exactly, so Secret and
    // secrets remain.
    const Case cases[] = {
        {R"({"a":1,"secret":"s","b":2})", R"({"a":1,"b":2})"},
        {R"({"secret":{"x":[1,{"y":2}],"z":{}},"b":[3]})", R"({"b":[3]})"},
        {R"({"secret":[{"a":1},[2]],"keep":{"secret":null,"c":true}})", R"({"keep":{"c":true}})"},
        {R"([{"hidden":"h","k":"secret"},"secret"])", R"([{"k":"secret"},"secret"])"},
        {R"({"outer":{"inner":{"secret":"s"}},"after":"a"})", R"({"outer":{"inner":{}},"after":"a"})"},
        {R"({"Secret":1,"secrets":2})", R"({"Secret":1,"secrets":2})"},
        // Bytes that are not UTF-8 inside a listed name: the readers drop them and take the member for
        // the listed one, so the log once showed its value.
        {"{\"sec\xFF\xFEret\":\"s\",\"b\":1}", R"({"b":1})"},
        {"{\"hidden\xC3\":{\"t\":\"x\"},\"k\":2}", R"({"k":2})"},
    };
    const std::set<std::string> names{"secret", "hidden"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        rapidjson::Document document;
        document.Parse(c.input);
        ASSERT_FALSE(document.HasParseError());
        EXPECT_EQ(Kelvra::JS::toJSONTextWithout(document, names), c.expected);
    }
}

} // namespace

namespace {

// An array nested the given number of levels, built without the reader.
void nestArrays(rapidjson::Document& document, int levels)
{
    // SetArray discards any earlier value, so one document can be reused at another depth. levels
    // counts brackets: 1 gives [] and 3 gives [[[]]]. Building through the Value API skips
    // getDocument's depth check, so depths beyond the limit can be made.
    document.SetArray();
    rapidjson::Value* innermost = &document;
    for (int level = 1; level < levels; ++level) {
        innermost->PushBack(rapidjson::Value(rapidjson::kArrayType), document.GetAllocator());
        // Each new array is pushed into the current innermost one, and the pointer then moves into
        // it, so the next level nests inside.
        innermost = &(*innermost)[0];
    }
}

} // namespace

TEST_F(GetDocumentTest, RefusesTextNestedDeeperThanAllowedAndACutByteOrderMark)
{
    struct Case {
        std::string text;
        int code;
    };
    // Every refused text returns 16, rapidjson's termination code, whether the brackets are
    // balanced or not. maxJSONDepth + 1 levels is the first depth refused.
    const int depth = Kelvra::JS::maxJSONDepth;
    // A million brackets once ended the process by stack overflow.
    const Case cases[] = {
        {std::string(1000000, '['), 16},
        {[depth] {
             std::string objects;
             // depth + 1 object openings with nothing closing them. The refusal comes before the
             // unclosed object could be reported, so the code is 16.
             for (int level = 0; level <= depth; ++level)
                 objects += "{\"a\":";
             return objects;
         }(),
            16},
        {std::string(depth + 1, '[') + std::string(depth + 1, ']'), 16},
        {"\xEF\xBB{}", 3},
        {"\xEF{}", 3},
    };
    // A byte order mark cut short is not skipped, and its bytes fail as an invalid value, code 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 8));
        rapidjson::Document document;
        EXPECT_EQ(getDocument(c.text, document), c.code);
        EXPECT_TRUE(document.IsNull());
    }
    // Each refused text leaves exactly one getDocument record.
    EXPECT_EQ(parseErrorLines().size(), std::size(cases));
}

TEST_F(GetDocumentTest, ReadsTheDeepestAllowedNestingAndAWholeByteOrderMark)
{
    const int depth = Kelvra::JS::maxJSONDepth;
    // Exactly maxJSONDepth levels is accepted, and writing it back gives the same text.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    rapidjson::Document document;
    ASSERT_EQ(getDocument(nested, document), 0);
    EXPECT_EQ(toJSONText(document), nested);

    // A whole byte order mark before the value is skipped.
    ASSERT_EQ(getDocument("\xEF\xBB\xBF[7]", document), 0);
    EXPECT_EQ(toJSONText(document), "[7]");
    EXPECT_TRUE(parseErrorLines().empty());
}

TEST_F(GetDocumentTest, ToJSONTextOfAValueNestedTooDeepIsEmptyAndLogged)
{
    rapidjson::Document document;
    // 200000 levels is far past the limit. toJSONText gives "" and writes exactly one log line.
    nestArrays(document, 200000);
    EXPECT_EQ(toJSONText(document), "");
    EXPECT_EQ(lineCount(), 1u);

    nestArrays(document, Kelvra::JS::maxJSONDepth);
    // At the limit every level is written: maxJSONDepth opening brackets and as many closing ones.
    EXPECT_EQ(toJSONText(document).size(), static_cast<std::size_t>(2 * Kelvra::JS::maxJSONDepth));
}

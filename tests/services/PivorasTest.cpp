// The experiment treatments in a browser process, with the test playing the render process: it sees
// what the object sends over the real pipe and delivers values to it the way the router does.
#include "services/Pivoras.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/SentValues.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/win/WinPipe.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using TestSupport::asFieldValue;

using namespace std::chrono_literals;
using Kelvra::Pivoras;
using Map = Pivoras::PivoraMap;

// The names that IpcTest::sentValues uses to pick this object's values out of the pipe traffic.
// The first is also the message name that receive() publishes under.
const char* const pivorasValueMessageName = "CrossProcessObject_Pivoras";
const char* const pivorasMarkerName = "PivorasTest_Marker";

// The archive's text around a list of entries, each written as "<name length> <name> <treatment>":
// the header, the object's and the map's class information, the count, the item version and, before
// the first entry, the pair's class information; no line break at the end.
std::string archiveText(std::size_t count, const std::string& entries)
{
    // Worked example: archiveText(2, "5 alpha 1 4 beta 2") yields "22 serialization::archive 18 0
    // 0 0 0 2 0 0 0 5 alpha 1 4 beta 2". A count of zero leaves out the pair's class information
    // and ends with "0 ". Treatment numbers follow treatmentFromString: C is 1, T1 is 2, up to
    // T10, which is 11.
    return "22 serialization::archive 18 0 0 0 0 " + std::to_string(count) + " 0 " + (count ? "0 0 " + entries : "");
}

// Plays the render process: the router starts as the browser side, and the test connects to its
// pipe as the peer that sent values reach.
class PivorasTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // Sets the process type before init so that the router takes the browser role.
        Kelvra::parseProcessType("--type=browser");
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        render = IpcTest::RawPipe::connectTo(
            WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        // Every test here reads from this pipe, so there is no point going on without a
        // connection.
        ASSERT_TRUE(render.valid());
    }
    void TearDown() override
    {
        // Shutting the router down lets the next test's SetUp initialize it afresh.
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
    }

    // The value texts sent to the render process since the last call, in order.
    std::vector<std::string> sent()
    {
        std::vector<std::string> values;
        for (const std::u16string& value : IpcTest::sentValues(render, pivorasValueMessageName, pivorasMarkerName))
            values.push_back(Foundation::toUtf8(value));
        return values;
    }

    // Delivers a value from the render process as the router does, and waits until it was applied.
    void receive(const std::string& value)
    {
        // Counts the onUpdate records taken before publishing and waits for one more. This works
        // for rejected values too, because a received value is reported even when its reading
        // fails.
        const std::size_t before = logs->withEvent("onUpdate").size();
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(pivorasValueMessageName);
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetString("value", value);
        message->GetArgumentList()->SetDictionary(0, body);
        // The arguments are the sender's process id and the message, the shape the object expects
        // from the router.
        Kelvra::Event::publish(pivorasValueMessageName, {boost::any(PID_RENDERER), boost::any(message)});
        ASSERT_TRUE(logs->waitForEvent("onUpdate", before + 1, 5s)) << value;
    }

    // Log capture is started first, in SetUp, so that records from the router's start and from
    // every call are caught.
    std::shared_ptr<TestSupport::LogRecords> logs;
    IpcTest::RawPipe render;
};

// ---- Treatment texts

TEST(PivorasTreatmentText, FromStringMatchesExactBytesOnly)
{
    // Only the exact table texts are accepted. Any difference in case, spacing or number, or a
    // text outside the table, gives 0 (NO_TREATMENT).
    const struct {
        const char* text;
        int treatment;
    } cases[] = {
        {"C", 1}, {"T1", 2}, {"T2", 3}, {"T3", 4}, {"T4", 5}, {"T5", 6}, {"T6", 7}, {"T7", 8}, {"T8", 9},
        {"T9", 10}, {"T10", 11}, {"t1", 0}, {"c", 0}, {"T11", 0}, {"T0", 0}, {"", 0}, {" C", 0}, {"C ", 0},
        {"T1 ", 0}, {"NO_TREATMENT", 0}, {"1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Pivoras::treatmentFromString(c.text), c.treatment) << '"' << c.text << '"';
}

TEST(PivorasTreatmentText, ToStringNamesTheTableAndNothingElse)
{
    const char* const texts[] = {"NO_TREATMENT", "C", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"};
    // Values 1 to 11 round-trip through both conversions. Value 0 is only checked one way, since
    // its text also parses to 0.
    for (int value = 0; value <= 11; ++value) {
        EXPECT_EQ(Pivoras::treatmentToString(value), texts[value]) << value;
        if (value >= 1) {
            EXPECT_EQ(Pivoras::treatmentFromString(texts[value]), value);
        }
    }
    // Any value outside 0 to 11, including negative and extreme ones, is named NO_TREATMENT rather
    // than rejected.
    for (const int outside : {12, 13, -1, 1000, INT32_MIN})
        EXPECT_EQ(Pivoras::treatmentToString(outside), "NO_TREATMENT") << outside;
}

// ---- JSON

TEST(PivorasJSON, KeysInUnsignedByteOrderWithoutUntreatedEntries)
{
    // Comparing unsigned bytes puts "B" (0x42) before "Z" (0x5A) before "a" (0x61) before the
    // UTF-8 key starting 0xC3, and the untreated "none" entry is dropped.
    const Map map{{"\xc3\xa9t\xc3\xa9", Pivoras::T1}, {"a", Pivoras::T10}, {"Z", Pivoras::C},
        {"B", Pivoras::T2}, {"none", Pivoras::NO_TREATMENT}};
    EXPECT_EQ(Pivoras::treatmentsToJSON(map), "{\"B\":\"T2\",\"Z\":\"C\",\"a\":\"T10\",\"\xc3\xa9t\xc3\xa9\":\"T1\"}");
    EXPECT_EQ(Pivoras::treatmentsToJSON({}), "{}");
    // A map holding only untreated entries writes the same "{}" as an empty one.
    EXPECT_EQ(Pivoras::treatmentsToJSON({{"only", Pivoras::NO_TREATMENT}}), "{}");
}

// ---- The instance

TEST_F(PivorasTest, EqualMapIsNeitherLoggedNorSent)
{
    // The instance is a process-wide singleton. Setting an empty map here produces no log and no
    // message, so the two compare equal at this point.
    Pivoras& pivoras = Pivoras::instance();
    pivoras.setPivoraMap({});
    EXPECT_TRUE(logs->inCategory("Pivoras").empty());
    EXPECT_TRUE(sent().empty());

    const Map map{{"exp", Pivoras::T3}};
    pivoras.setPivoraMap(map);
    ASSERT_EQ(sent().size(), 1u);
    // Only records from the repeated call are inspected after this.
    logs->clear();

    // A new but equal map is recognized by content, so the call is a no-op: no log and no message.
    pivoras.setPivoraMap(Map{{"exp", Pivoras::T3}});
    EXPECT_TRUE(logs->inCategory("Pivoras").empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(pivoras.pivoraMap(), map);
}

TEST_F(PivorasTest, ChangedMapIsLoggedSentAndReported)
{
    Pivoras& pivoras = Pivoras::instance();
    // One change produces two records, setPivoraMap and then onUpdate. Both show the keys sorted,
    // and the archive writes the entries in the same key order.
    pivoras.setPivoraMap({{"beta", Pivoras::T1}, {"alpha", Pivoras::C}});

    const std::vector<TestSupport::LogEntry> records = logs->inCategory("Pivoras");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].event, "setPivoraMap");
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].field("pivoraMap"), asFieldValue("{\"alpha\":\"C\",\"beta\":\"T1\"}"));
    EXPECT_EQ(records[0].field("function"), "Kelvra>Pivoras>setPivoraMap");
    // Sending a value reports it as the new state, as any received one is.
    EXPECT_EQ(records[1].event, "onUpdate");
    EXPECT_EQ(records[1].level, 'I');
    EXPECT_EQ(records[1].field("pivoraMap"), asFieldValue("{\"alpha\":\"C\",\"beta\":\"T1\"}"));
    EXPECT_EQ(records[1].field("function"), "Kelvra>Pivoras>onUpdate");

    EXPECT_EQ(sent(), std::vector<std::string>{archiveText(2, "5 alpha 1 4 beta 2")});
    EXPECT_EQ(pivoras.toJSON(), "{\"alpha\":\"C\",\"beta\":\"T1\"}");
    // Lookup is exact and case-sensitive. Absent names read as NO_TREATMENT.
    EXPECT_EQ(pivoras.getTreatment("beta"), Pivoras::T1);
    EXPECT_EQ(pivoras.getTreatment("gamma"), Pivoras::NO_TREATMENT);
    EXPECT_EQ(pivoras.getTreatment("Beta"), Pivoras::NO_TREATMENT);
}

TEST_F(PivorasTest, UntreatedEntryIsKeptAndSentButReadsAsAbsent)
{
    Pivoras& pivoras = Pivoras::instance();
    pivoras.setPivoraMap({{"on", Pivoras::T5}});
    // Drains the message sent by the first call so that only the next call's message is seen.
    sent();
    logs->clear();

    // Only the untreated entry differs, yet the map has changed.
    const Map map{{"on", Pivoras::T5}, {"off", Pivoras::NO_TREATMENT}};
    pivoras.setPivoraMap(map);

    EXPECT_EQ(pivoras.pivoraMap(), map);
    EXPECT_EQ(logs->events("Pivoras"), (std::vector<std::string>{"setPivoraMap", "onUpdate"}));
    EXPECT_EQ(logs->withEvent("setPivoraMap").at(0).field("pivoraMap"), asFieldValue("{\"on\":\"T5\"}"));
    EXPECT_EQ(sent(), std::vector<std::string>{archiveText(2, "3 off 0 2 on 6")});
    EXPECT_EQ(pivoras.toJSON(), "{\"on\":\"T5\"}");
    EXPECT_EQ(pivoras.treatmentsFor({"off", "on"}), (Map{{"on", Pivoras::T5}}));
}

TEST_F(PivorasTest, TreatmentsForTakesEachTreatedNameOnce)
{
    Pivoras& pivoras = Pivoras::instance();
    // Cases: duplicates are collapsed and results come out in key order. Missing names, untreated
    // names and a name differing only by case are skipped. An empty request gives "{}".
    pivoras.setPivoraMap({{"a", Pivoras::C}, {"b", Pivoras::T9}, {"c", Pivoras::T2}, {"z", Pivoras::NO_TREATMENT}});

    const struct {
        std::vector<std::string> names;
        Map expected;
        const char* json;
    } cases[] = {
        {{"b", "a", "b", "missing", "b"}, {{"a", Pivoras::C}, {"b", Pivoras::T9}}, "{\"a\":\"C\",\"b\":\"T9\"}"},
        {{"z", "missing", "A"}, {}, "{}"},
        {{}, {}, "{}"},
        {{"c"}, {{"c", Pivoras::T2}}, "{\"c\":\"T2\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(pivoras.treatmentsFor(c.names), c.expected);
        // As the search results use it: right after their key.
        rapidjson::StringBuffer buffer;
        Pivoras::JSONWriter writer(buffer);
        writer.StartObject();
        writer.Key("pivoras");
        // Writes only an object value, so the caller has to emit the key first, as this writer
        // does with "pivoras".
        pivoras.writeTreatmentsFor(writer, c.names);
        writer.EndObject();
        EXPECT_EQ(std::string(buffer.GetString()), std::string("{\"pivoras\":") + c.json + "}");
    }
}

TEST_F(PivorasTest, SentValueReadBackRestoresTheMapAndIsReported)
{
    Pivoras& pivoras = Pivoras::instance();
    // Keys with a space and a tilde check that the length prefix, not whitespace, delimits names
    // in the text archive.
    const Map map{{"b~", Pivoras::T1}, {"a b", Pivoras::T10}, {"Z", Pivoras::C}, {"off", Pivoras::NO_TREATMENT}};
    pivoras.setPivoraMap(map);
    const std::vector<std::string> values = sent();
    ASSERT_EQ(values.size(), 1u);
    // Switching to another map first makes the later restore visible.
    pivoras.setPivoraMap({{"other", Pivoras::T4}});
    sent();
    logs->clear();

    // A received value is applied without the equality check used by setPivoraMap and is logged
    // only as onUpdate.
    receive(values[0]);

    EXPECT_EQ(pivoras.pivoraMap(), map);
    const std::vector<TestSupport::LogEntry> records = logs->inCategory("Pivoras");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "onUpdate");
    EXPECT_EQ(records[0].field("pivoraMap"), asFieldValue("{\"Z\":\"C\",\"a b\":\"T10\",\"b~\":\"T1\"}"));
    EXPECT_EQ(records[0].field("function"), "Kelvra>Pivoras>onUpdate");
    // A received value is neither answered nor sent on.
    EXPECT_TRUE(sent().empty());

    // The same value again is still applied and reported.
    receive(values[0]);
    EXPECT_EQ(logs->events("Pivoras"), (std::vector<std::string>{"onUpdate", "onUpdate"}));
    EXPECT_EQ(pivoras.pivoraMap(), map);
}

// Names are 8-bit text; bytes above 127 (here UTF-8) must survive the trip and keep their order.
TEST_F(PivorasTest, NamesWithHighBytesTravelToTheOtherProcess)
{
    Pivoras& pivoras = Pivoras::instance();
    // The byte 0xFF is not valid UTF-8 on its own, yet it must not make the sending throw.
    const Map map{{"\xc3\xa9t\xc3\xa9", Pivoras::T1}, {"z", Pivoras::C}, {"\xff", Pivoras::T3}};
    ASSERT_NO_THROW(pivoras.setPivoraMap(map));
    const std::vector<std::string> values = sent();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(logs->events("Pivoras"), (std::vector<std::string>{"setPivoraMap", "onUpdate"}));
    pivoras.setPivoraMap({});
    sent();

    receive(values[0]);
    EXPECT_EQ(pivoras.pivoraMap(), map);
    // The first 11 bytes are `{"z":"C","` followed by 0xC3: "z" sorts before both high-byte keys.
    EXPECT_EQ(Pivoras::treatmentsToJSON(pivoras.pivoraMap()).substr(0, 11), "{\"z\":\"C\",\"\xc3");
}

TEST_F(PivorasTest, ReceivedValueReplacesTheWholeMap)
{
    Pivoras& pivoras = Pivoras::instance();
    pivoras.setPivoraMap({{"old", Pivoras::T1}, {"kept", Pivoras::T2}});

    // The old entries are dropped rather than merged, and "kept" takes the received value 11,
    // which is T10.
    receive(archiveText(2, "4 kept 11 3 new 1"));
    EXPECT_EQ(pivoras.pivoraMap(), (Map{{"kept", Pivoras::T10}, {"new", Pivoras::C}}));

    // A count of zero with no entries empties the map and reports "{}".
    receive(archiveText(0, {}));
    EXPECT_EQ(pivoras.pivoraMap(), Map{});
    EXPECT_EQ(logs->withEvent("onUpdate").back().field("pivoraMap"), asFieldValue("{}"));
}

TEST_F(PivorasTest, UnreadableHeaderLeavesTheMapAsItWas)
{
    Pivoras& pivoras = Pivoras::instance();
    const Map map{{"exp", Pivoras::T7}};
    pivoras.setPivoraMap(map);

    // Bad texts: plain text, a misspelled signature, a signature with the wrong length prefix, and
    // a header cut after its first number. Each leaves the map untouched.
    for (const std::string& value : {std::string("garbage"), std::string("22 serialization::archivX 18 0 0 1 0 0 0 1 x 1"),
             std::string("7 serial 18 0 0 1 0 0 0 1 x 1"), std::string("22")}) {
        SCOPED_TRACE(value);
        receive(value);
        EXPECT_EQ(pivoras.pivoraMap(), map);
        // The reading fails silently; the report still follows.
        EXPECT_EQ(logs->withEvent("onUpdate").back().field("pivoraMap"), asFieldValue("{\"exp\":\"T7\"}"));
    }
}

TEST_F(PivorasTest, ValueCutShortKeepsTheEntriesReadBeforeIt)
{
    Pivoras& pivoras = Pivoras::instance();
    pivoras.setPivoraMap({{"previous", Pivoras::T8}});

    // The text is cut just before the third entry, so the header announces 3 entries but only 2
    // are present. The two entries already read replace the previous map, and the missing one is
    // lost without an error.
    const std::string whole = archiveText(3, "5 first 1 6 second 3 5 third 4");
    const std::string cut = whole.substr(0, whole.find(" 5 third"));
    receive(cut);
    EXPECT_EQ(pivoras.pivoraMap(), (Map{{"first", Pivoras::C}, {"second", Pivoras::T2}}));
    EXPECT_EQ(logs->withEvent("onUpdate").back().field("pivoraMap"), asFieldValue("{\"first\":\"C\",\"second\":\"T2\"}"));

    receive(whole);
    EXPECT_EQ(pivoras.pivoraMap().size(), 3u);

    // A corrupt entry ends the reading there too.
    receive(archiveText(3, "5 first 1 x second 3 5 third 4"));
    EXPECT_EQ(pivoras.pivoraMap(), (Map{{"first", Pivoras::C}}));
}

} // namespace

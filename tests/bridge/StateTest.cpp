/*
 * Drives the JSON state readers through parsed documents and checks what lands in plain records. A
 * test document is parsed into a rapidjson document, then parseInto walks it with a root state
 * built on the target's address. String-map states bind keys to StringImpl fields, and overridden
 * startObject/startArray hand a sub-record to a nested state chosen by m_currentKey. Array states
 * append one element per object. RecordingState logs every call the walk makes into a shared
 * CallLog, which pins down the event order, the counts passed to endObject/endArray, and how a
 * false return or a null nested state ends the walk.
 */
#include "bridge/State.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/JSONUtils.h"
#include "bridge/StateHandler.h"

namespace {

using Foundation::StringImpl;
using Kelvra::JS::ArrayState;
using Kelvra::JS::KeyArrayState;
using Kelvra::JS::State;
using Kelvra::JS::StringMapState;

// ---- Small records and their reader states, as a subsystem would write them

struct StateArtist {
    StringImpl name;
    StringImpl id;
};

struct StateTrack {
    StringImpl title;
    StringImpl value;
    // Filled only through an ArtistState started under the "artist" key, or directly by a key
    // bound to one of its fields, as in OneKeyMayFillAFieldOfASubRecord.
    StateArtist artist;
    // Receives only the string elements of a "tags" array, appended by KeyArrayState in document
    // order.
    std::vector<StringImpl> tags;
};

struct StatePlaylist {
    StringImpl name;
    // Grown by TrackListState, one element per object in the "tracks" array.
    std::vector<StateTrack> tracks;
};

// Binds the two artist keys; any other key inside an artist object, such as "title", is dropped
// rather than reaching the enclosing track.
class ArtistState : public StringMapState<StateArtist> {
public:
    explicit ArtistState(StateArtist* artist)
        : StringMapState(artist)
    {
        addKey("name", &artist->name);
        addKey("id", &artist->id);
    }
};

// Reads one track: scalar keys go straight to fields through addKey, while the two
// container-valued keys are routed by the overridden start methods.
class TrackState : public StringMapState<StateTrack> {
public:
    explicit TrackState(StateTrack* track)
        : StringMapState(track)
    {
        addKey("title", &track->title);
        addKey("value", &track->value);
    }

    // Called for an object value; m_currentKey is the key just read, so only "artist" gets a state
    // bound to the sub-record, and every other object is swallowed whole by the ignoring state.
    std::shared_ptr<State> startObject() override
    {
        if (m_currentKey == u"artist")
            return std::make_shared<ArtistState>(&m_target->artist);
        return createIgnoringState();
    }

    // Same routing for array values: only "tags" gets a KeyArrayState over the tag list; other
    // arrays, nested ones included, are ignored.
    std::shared_ptr<State> startArray() override
    {
        if (m_currentKey == u"tags")
            return std::make_shared<KeyArrayState>(&m_target->tags);
        return createIgnoringState();
    }
};

// Reads a JSON array of tracks into the vector, inheriting the constructor that takes the vector's
// address.
class TrackListState : public ArrayState<std::vector<StateTrack>> {
public:
    using ArrayState::ArrayState;

protected:
    // Called per object element with a pointer to the element the array state has just appended,
    // so the new TrackState fills it in place.
    std::shared_ptr<State> elementState(StateTrack* track) override { return std::make_shared<TrackState>(track); }
};

// Root record whose track list arrives under "tracks"; an array under any other key is ignored.
class PlaylistState : public StringMapState<StatePlaylist> {
public:
    explicit PlaylistState(StatePlaylist* playlist)
        : StringMapState(playlist)
    {
        addKey("name", &playlist->name);
    }

    std::shared_ptr<State> startArray() override
    {
        if (m_currentKey == u"tracks")
            return std::make_shared<TrackListState>(&m_target->tracks);
        return createIgnoringState();
    }
};

// EXPECT_EQ rather than ASSERT, so a bad document is reported with its text and the caller still
// runs the walk.
rapidjson::Document parsed(const std::string& json)
{
    rapidjson::Document document;
    EXPECT_EQ(Kelvra::JS::getDocument(json, document), 0) << json;
    return document;
}

// Parses json and walks it with a root state of type R constructed from the target's address;
// returns parseInto's verdict, which is false when the walk stops early.
template <typename R, typename T>
bool read(const std::string& json, T& target)
{
    const rapidjson::Document document = parsed(json);
    return Kelvra::JS::parseInto<R>(document, target);
}

// ---- String fields

TEST(StringMapStateTest, StoresEachScalarAsText)
{
    struct Case {
        const char* json;
        const char16_t* stored;
    };
    // Each JSON scalar ends up as text. Integers of every width keep all digits. Reals print with
    // up to 17 significant digits and no trailing zeros, so 0.1 shows its binary rounding and
    // 100.0 becomes "100". Booleans become their words. Escaped or raw UTF-8 strings arrive as
    // UTF-16, with an escaped surrogate pair combining into one code point.
    const Case cases[] = {
        {R"({"value":5})", u"5"},
        {R"({"value":-7})", u"-7"},
        {R"({"value":0})", u"0"},
        {R"({"value":3000000000})", u"3000000000"},
        {R"({"value":5000000000})", u"5000000000"},
        {R"({"value":-5000000000})", u"-5000000000"},
        {R"({"value":18446744073709551615})", u"18446744073709551615"},
        {R"({"value":0.1})", u"0.10000000000000001"},
        {R"({"value":2.5})", u"2.5"},
        {R"({"value":100.0})", u"100"},
        {R"({"value":-0.5})", u"-0.5"},
        {R"({"value":1e21})", u"1e+21"},
        {R"({"value":true})", u"true"},
        {R"({"value":false})", u"false"},
        {R"({"value":"text"})", u"text"},
        {R"({"value":""})", u""},
        {"{\"value\":\"caf\xc3\xa9 \xe2\x99\xab\"}", u"caf\u00e9 \u266b"},
        {R"({"value":"\u00e9\ud83c\udfb5"})", u"\u00e9\U0001F3B5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        StateTrack track;
        // Preset so each case proves the stored text replaced the old value, the empty string
        // included.
        track.value = u"before";
        EXPECT_TRUE(read<TrackState>(c.json, track));
        EXPECT_EQ(track.value, c.stored);
    }
}

TEST(StringMapStateTest, NullLeavesTheFieldAsItWas)
{
    StateTrack track;
    track.title = u"kept";
    track.value = u"old";

    // A null value produces no call on the state, so title keeps its earlier text while the next
    // key is still read.
    EXPECT_TRUE(read<TrackState>(R"({"title":null,"value":"new"})", track));

    EXPECT_EQ(track.title, u"kept");
    EXPECT_EQ(track.value, u"new");
}

TEST(StringMapStateTest, UnlistedKeysLeaveTheRecordUntouched)
{
    StateTrack track;
    track.title = u"t";
    track.value = u"v";

    // Matching is exact and case-sensitive: "Title" differs in case, "values" gets no prefix
    // match, and the empty key matches nothing.
    EXPECT_TRUE(read<TrackState>(R"({"Title":"x","values":1,"other":true,"":"empty"})", track));

    EXPECT_EQ(track.title, u"t");
    EXPECT_EQ(track.value, u"v");
}

TEST(StringMapStateTest, KeyGivenTwiceStoresTheLaterValue)
{
    StateTrack track;
    // The parsed document keeps both "title" members, so the walk stores each in turn and the
    // later one wins.
    EXPECT_TRUE(read<TrackState>(R"({"title":"first","value":1,"title":"second"})", track));
    EXPECT_EQ(track.title, u"second");
    EXPECT_EQ(track.value, u"1");
}

TEST(StringMapStateTest, KeysAreMatchedExactlyAfterConversion)
{
    struct Record {
        StringImpl plain;
        StringImpl accented;
    };
    class RecordState : public StringMapState<Record> {
    public:
        explicit RecordState(Record* record)
            : StringMapState(record)
        {
            addKey("plain", &record->plain);
            addKey("caf\xc3\xa9", &record->accented);
        }
    };

    Record record;
    EXPECT_TRUE(read<RecordState>(R"({"caf\u00e9":"escaped key","plain":"p"})", record));
    EXPECT_EQ(record.accented, u"escaped key");
    EXPECT_EQ(record.plain, u"p");
}

TEST(StringMapStateTest, FirstRegistrationOfAKeyStays)
{
    struct Record {
        StringImpl first;
        StringImpl second;
    };
    class RecordState : public StringMapState<Record> {
    public:
        explicit RecordState(Record* record)
            : StringMapState(record)
        {
            addKey("k", &record->first);
            // Registering "k" again is ignored, so second stays default-empty and only first is
            // filled.
            addKey("k", &record->second);
        }
    };

    Record record;
    EXPECT_TRUE(read<RecordState>(R"({"k":"v"})", record));
    EXPECT_EQ(record.first, u"v");
    EXPECT_EQ(record.second, u"");
}

TEST(StringMapStateTest, OneKeyMayFillAFieldOfASubRecord)
{
    class FlatArtistState : public StringMapState<StateTrack> {
    public:
        explicit FlatArtistState(StateTrack* track)
            : StringMapState(track)
        {
            // addKey accepts any StringImpl reachable through the target, here a field of the
            // nested artist.
            addKey("artistName", &track->artist.name);
        }
    };

    StateTrack track;
    EXPECT_TRUE(read<FlatArtistState>(R"({"artistName":"N"})", track));
    EXPECT_EQ(track.artist.name, u"N");
}

// ---- Nested containers

TEST(NestedStateTest, OverriddenStartFillsTheSubRecordAndTheParentGoesOn)
{
    StateTrack track;
    // The nested ArtistState takes over for the artist object and hands control back at its end,
    // so "value" after it still reaches the track, while the artist's "title" never touches
    // track.title.
    EXPECT_TRUE(read<TrackState>(R"({"title":"T","artist":{"name":"N","id":7,"title":"not mine"},"value":"after"})",
        track));

    EXPECT_EQ(track.title, u"T");
    EXPECT_EQ(track.artist.name, u"N");
    EXPECT_EQ(track.artist.id, u"7");
    EXPECT_EQ(track.value, u"after");
}

TEST(NestedStateTest, ObjectUnderAnUnknownKeyIsSkippedWithEverythingInside)
{
    StateTrack track;
    // Everything under "junk" looks like track keys, but the ignoring state consumes the whole
    // subtree, so only the trailing "title" is stored.
    EXPECT_TRUE(read<TrackState>(R"({"junk":{"title":"X","value":1,"artist":{"name":"Z"},"tags":["q"],)"
                                 R"("deeper":{"title":"Y","artist":{"name":"W"}}},"title":"T"})",
        track));

    EXPECT_EQ(track.title, u"T");
    EXPECT_EQ(track.value, u"");
    EXPECT_EQ(track.artist.name, u"");
    EXPECT_TRUE(track.tags.empty());
}

TEST(NestedStateTest, ArrayUnderAnUnknownKeyIsSkipped)
{
    StateTrack track;
    // Objects inside the skipped list, at any depth, never reach TrackState, so title stays empty.
    EXPECT_TRUE(read<TrackState>(R"({"list":[{"title":"X"},["Y",{"title":"Z"}],"W"],"value":2})", track));
    EXPECT_EQ(track.title, u"");
    EXPECT_EQ(track.value, u"2");
}

TEST(NestedStateTest, KeyOfAnOverriddenStartMustMatchExactly)
{
    StateTrack track;
    // Near-miss keys ("artists", "tag") and a key spelled like the record's type all fall to the
    // ignoring state.
    EXPECT_TRUE(read<TrackState>(R"({"artists":{"name":"A"},"StateArtist":{"name":"B"},"tag":["x"]})", track));
    EXPECT_EQ(track.artist.name, u"");
    EXPECT_TRUE(track.tags.empty());
}

// ---- Arrays

TEST(ArrayStateTest, EachObjectBecomesAnElementFilledByItsOwnState)
{
    std::vector<StateTrack> tracks;
    // One TrackState per element, so nested artist and tag data land in the matching element, and
    // keys absent from an element leave its fields default.
    EXPECT_TRUE(read<TrackListState>(
        R"([{"title":"a","artist":{"name":"A"}},{"title":"b","value":2},{"title":"c","tags":["x","y"]}])", tracks));

    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].title, u"a");
    EXPECT_EQ(tracks[0].artist.name, u"A");
    EXPECT_EQ(tracks[1].title, u"b");
    EXPECT_EQ(tracks[1].value, u"2");
    EXPECT_EQ(tracks[1].artist.name, u"");
    EXPECT_EQ(tracks[2].title, u"c");
    EXPECT_EQ(tracks[2].tags, (std::vector<StringImpl>{u"x", u"y"}));
}

TEST(ArrayStateTest, NestedArraysAndScalarsAreSkipped)
{
    std::vector<StateTrack> tracks;
    // Only direct object elements become tracks. Nested arrays are skipped along with their
    // objects, and scalars and null are dropped. The empty object still yields a default track,
    // hence three elements.
    EXPECT_TRUE(read<TrackListState>(R"([{"title":"a"},[{"title":"inner"},[{"title":"deeper"}]],5,"s",true,null,)"
                                     R"(2.5,{"title":"b"},{}])",
        tracks));

    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].title, u"a");
    EXPECT_EQ(tracks[1].title, u"b");
    EXPECT_EQ(tracks[2].title, u"");
}

TEST(ArrayStateTest, AppendsToWhatTheListAlreadyHolds)
{
    // Starts with one element to show the array state appends instead of clearing.
    std::vector<StateTrack> tracks(1);
    tracks[0].title = u"existing";

    EXPECT_TRUE(read<TrackListState>(R"([{"title":"new"}])", tracks));

    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].title, u"existing");
    EXPECT_EQ(tracks[1].title, u"new");
}

TEST(ArrayStateTest, ArrayUnderAKeyOfTheRootObject)
{
    StatePlaylist playlist;
    // Only "tracks" is read into the list; "other" holds a track-shaped array that is ignored, and
    // "name" after the array is still stored.
    EXPECT_TRUE(read<PlaylistState>(
        R"({"tracks":[{"title":"1"},{"title":"2"},{"title":"3"}],"name":"mix","other":[{"title":"no"}]})", playlist));

    EXPECT_EQ(playlist.name, u"mix");
    ASSERT_EQ(playlist.tracks.size(), 3u);
    EXPECT_EQ(playlist.tracks[0].title, u"1");
    EXPECT_EQ(playlist.tracks[1].title, u"2");
    EXPECT_EQ(playlist.tracks[2].title, u"3");
}

TEST(ArrayStateTest, KeyInsideAnArrayStateStopsTheWalk)
{
    // An array state given an object document is the only way it can see a key.
    std::vector<StateTrack> tracks;
    // The first event is the key "title", which the array state refuses, so parseInto reports
    // failure and nothing is appended.
    EXPECT_FALSE(read<TrackListState>(R"({"title":"x"})", tracks));
    EXPECT_TRUE(tracks.empty());
}

TEST(KeyArrayStateTest, KeepsOnlyTheStringElementsInOrder)
{
    StateTrack track;
    // Only string elements are kept, the empty string included; numbers, booleans, null and nested
    // containers are dropped, and "title" after the array is still read.
    EXPECT_TRUE(read<TrackState>(
        R"({"tags":["a",1,"b",true,null,2.5,{"x":"inside"},["nested"],"caf\u00e9",""],"title":"t"})", track));

    EXPECT_EQ(track.tags, (std::vector<StringImpl>{u"a", u"b", u"caf\u00e9", u""}));
    EXPECT_EQ(track.title, u"t");
}

TEST(KeyArrayStateTest, CanBeTheRootState)
{
    std::vector<StringImpl> words;
    // The root array's elements go straight to the root state, so a bare vector of strings can be
    // the target.
    EXPECT_TRUE(read<KeyArrayState>(R"(["one","two",3])", words));
    EXPECT_EQ(words, (std::vector<StringImpl>{u"one", u"two"}));
}

// ---- The walk

TEST(ParseIntoTest, BareScalarDocumentFailsAndNullDocumentSucceeds)
{
    // A lone scalar document fails and leaves the target untouched, while null and an empty object
    // succeed without storing anything.
    for (const char* json : {"\"text\"", "5", "2.5", "true", "-3000000000"}) {
        SCOPED_TRACE(json);
        StateTrack track;
        track.title = u"kept";
        EXPECT_FALSE(read<TrackState>(json, track));
        EXPECT_EQ(track.title, u"kept");
    }

    StateTrack track;
    track.title = u"kept";
    EXPECT_TRUE(read<TrackState>("null", track));
    EXPECT_EQ(track.title, u"kept");

    EXPECT_TRUE(read<TrackState>("{}", track));
    EXPECT_EQ(track.title, u"kept");
}

// The calls a walk made, and the one call a state refuses.
struct CallLog {
    std::vector<std::string> calls;
    // Exact call text on which note returns false; the call is still logged first.
    std::string refuse;
};

// Records every call it receives in the shared log; its nested states do the same.
class RecordingState : public State {
public:
    explicit RecordingState(CallLog* log)
        : m_log(log)
    {
    }

    // Key and string texts are built from the given length, not from a terminator.
    bool key(const char* text, std::size_t length, bool) override { return note("key " + std::string(text, length)); }
    bool string(const char* text, std::size_t length, bool) override
    {
        return note("string " + std::string(text, length));
    }
    bool boolean(bool value) override { return note(value ? "boolean true" : "boolean false"); }
    bool integer(std::int32_t value) override { return note("integer " + std::to_string(value)); }
    bool unsignedInteger(std::uint32_t value) override { return note("unsigned " + std::to_string(value)); }
    bool integer64(std::int64_t value) override { return note("integer64 " + std::to_string(value)); }
    bool unsignedInteger64(std::uint64_t value) override { return note("unsigned64 " + std::to_string(value)); }
    bool real(double value) override { return note("real " + std::to_string(value)); }
    std::shared_ptr<State> startObject() override
    {
        // A refused startObject returns null, which stops the walk; otherwise the nested state
        // shares the same log, so calls from every depth stay in one ordered list.
        return note("startObject") ? std::make_shared<RecordingState>(m_log) : nullptr;
    }
    std::shared_ptr<State> startArray() override
    {
        return note("startArray") ? std::make_shared<RecordingState>(m_log) : nullptr;
    }
    bool endObject(std::size_t count) override { return note("endObject " + std::to_string(count)); }
    bool endArray(std::size_t count) override { return note("endArray " + std::to_string(count)); }

private:
    // Logs before comparing, so the refused call is itself the last entry in the log.
    bool note(const std::string& call)
    {
        m_log->calls.push_back(call);
        return call != m_log->refuse;
    }

    CallLog* m_log;
};

TEST(ParseIntoTest, EachEventReachesTheTopStateAsItsKind)
{
    CallLog log;
    EXPECT_TRUE(read<RecordingState>(R"({"i":-5,"u":3000000000,"l":-5000000000,"ul":18446744073709551615,)"
                                     R"("d":1.5,"b":false,"s":"x","n":null,"o":{"k":true},"a":[1,[]]})",
        log));

    // Numbers are dispatched by range: -5 to integer, 3000000000 to unsigned, -5000000000 to
    // integer64, the uint64 maximum to unsigned64, and 1 to integer although positive. The root
    // object gets no startObject, and null yields no call after its key. endObject/endArray
    // receive member and element counts: 10 for the root and 2 for [1,[]].
    const std::vector<std::string> expected = {
        "key i", "integer -5", "key u", "unsigned 3000000000", "key l", "integer64 -5000000000", "key ul",
        "unsigned64 18446744073709551615", "key d", "real 1.500000", "key b", "boolean false", "key s", "string x",
        "key n", "key o", "startObject", "key k", "boolean true", "endObject 1", "key a", "startArray", "integer 1",
        "startArray", "endArray 0", "endArray 2", "endObject 10"};
    EXPECT_EQ(log.calls, expected);
}

TEST(ParseIntoTest, RootArrayIsTheRootState)
{
    CallLog log;
    // No startArray for the root array; its events come straight to the root state, ending with
    // endArray 2 for its two elements.
    EXPECT_TRUE(read<RecordingState>(R"(["s",{"k":null}])", log));
    const std::vector<std::string> expected = {"string s", "startObject", "key k", "endObject 1", "endArray 2"};
    EXPECT_EQ(log.calls, expected);
}

TEST(ParseIntoTest, ARefusedStepStopsTheWalk)
{
    struct Case {
        const char* json;
        const char* refuse;
        std::size_t callsMade;
    };
    // callsMade counts calls up to and including the refused one. For example, {"a":{"b":1},"c":2}
    // refusing "endObject 1" logs key a, startObject, key b, integer 1 and endObject 1, which is
    // 5, and "c" is never reached.
    const Case cases[] = {
        {R"({"a":"1","b":"2"})", "string 1", 2},
        {R"({"a":{"b":1},"c":2})", "startObject", 2},
        {R"({"a":[1],"c":2})", "startArray", 2},
        {R"({"a":{"b":1},"c":2})", "endObject 1", 5},
        {R"({"a":[1,2],"c":2})", "endArray 2", 5},
        {R"({"a":1})", "endObject 1", 3},
        {R"({"a":1,"b":2})", "key b", 3},
        {R"([true,false])", "boolean true", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " refusing " + c.refuse);
        CallLog log;
        log.refuse = c.refuse;
        // A refusal anywhere, nested or at the root, makes parseInto return false.
        EXPECT_FALSE(read<RecordingState>(c.json, log));
        EXPECT_EQ(log.calls.size(), c.callsMade);
        // ASSERT guards back() on an empty log and ends the test on failure.
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.back(), c.refuse);
    }
}

TEST(ParseIntoTest, StoppedWalkLeavesEarlierFieldsFilled)
{
    class StopAtEndState : public TrackState {
    public:
        using TrackState::TrackState;
        // Refuses the end of an object that left title empty; fields stored before the refusal
        // stay.
        bool endObject(std::size_t) override { return !m_target->title.empty(); }
    };

    StateTrack withTitle;
    EXPECT_TRUE(read<StopAtEndState>(R"({"title":"t","value":1})", withTitle));

    StateTrack withoutTitle;
    // The refusal comes after "value" was stored and nothing is rolled back, so the field keeps
    // "1".
    EXPECT_FALSE(read<StopAtEndState>(R"({"value":1})", withoutTitle));
    EXPECT_EQ(withoutTitle.value, u"1");
}

TEST(ParseIntoTest, RefusedElementStopsAnArrayWalk)
{
    class TitledTrackState : public TrackState {
    public:
        using TrackState::TrackState;
        bool endObject(std::size_t) override { return !m_target->title.empty(); }
    };
    class TitledListState : public ArrayState<std::vector<StateTrack>> {
    public:
        using ArrayState::ArrayState;

    protected:
        std::shared_ptr<State> elementState(StateTrack* track) override { return std::make_shared<TitledTrackState>(track); }
    };

    std::vector<StateTrack> tracks;
    // The second element is appended before its state refuses at its end, so it stays in the list;
    // the walk then stops and the third object is never added.
    EXPECT_FALSE(read<TitledListState>(R"([{"title":"a"},{"value":1},{"title":"c"}])", tracks));

    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].title, u"a");
    EXPECT_EQ(tracks[1].value, u"1");
}

TEST(StateTest, BaseStateIgnoresEverything)
{
    // The base State accepts every event and hands out a separate ignoring state for each nested
    // container.
    State state;
    EXPECT_TRUE(state.key("k", 1, false));
    EXPECT_TRUE(state.string("s", 1, true));
    EXPECT_TRUE(state.boolean(true));
    EXPECT_TRUE(state.integer(-1));
    EXPECT_TRUE(state.unsignedInteger(1));
    EXPECT_TRUE(state.integer64(-1));
    EXPECT_TRUE(state.unsignedInteger64(1));
    EXPECT_TRUE(state.real(0.5));
    EXPECT_TRUE(state.endObject(3));
    EXPECT_TRUE(state.endArray(3));

    const std::shared_ptr<State> nestedObject = state.startObject();
    const std::shared_ptr<State> nestedArray = state.startArray();
    ASSERT_TRUE(nestedObject);
    ASSERT_TRUE(nestedArray);
    EXPECT_NE(nestedObject, nestedArray);
    // Each createIgnoringState call returns a separate object.
    EXPECT_NE(State::createIgnoringState(), State::createIgnoringState());
}

} // namespace

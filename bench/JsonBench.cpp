// The JSON reading model (getDocument, then parseInto) filling track records, against rapidjson's
// own SAX reader, transcoding to UTF-16, filling the same records.
#include "BenchSupport.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <string>
#include <vector>

#include "bridge/JSONUtils.h"
#include "bridge/State.h"
#include "bridge/StateHandler.h"

namespace {

using Foundation::StringImpl;
using Kelvra::JS::ArrayState;
using Kelvra::JS::KeyArrayState;
using Kelvra::JS::State;
using Kelvra::JS::StringMapState;

constexpr int recordCount = 10000;

// Values are kept as text on both sides, so each reader fills identical types.
struct BenchArtist {
    StringImpl name;
    StringImpl id;
};

// Numbers and booleans from the JSON arrive here as text too: duration, trackNumber, rating and
// explicitLyrics.
struct BenchTrack {
    StringImpl id;
    StringImpl title;
    StringImpl album;
    StringImpl genre;
    StringImpl duration;
    StringImpl trackNumber;
    StringImpl explicitLyrics;
    StringImpl releaseDate;
    StringImpl streamUrl;
    StringImpl artworkUrl;
    StringImpl rating;
    BenchArtist artist;
    std::vector<StringImpl> tags;
};

// ---- The reading model's states

class BenchArtistState : public StringMapState<BenchArtist> {
public:
    // Passes the addresses of the artist's fields, so the artist must stay in place while this
    // state reads into it.
    explicit BenchArtistState(BenchArtist* artist)
        : StringMapState(artist)
    {
        addKey("name", &artist->name);
        addKey("id", &artist->id);
    }
};

class BenchTrackState : public StringMapState<BenchTrack> {
public:
    explicit BenchTrackState(BenchTrack* track)
        : StringMapState(track)
    {
        addKey("id", &track->id);
        addKey("title", &track->title);
        addKey("album", &track->album);
        addKey("genre", &track->genre);
        addKey("duration", &track->duration);
        addKey("trackNumber", &track->trackNumber);
        // The JSON key "explicit" fills explicitLyrics.
        addKey("explicit", &track->explicitLyrics);
        addKey("releaseDate", &track->releaseDate);
        addKey("streamUrl", &track->streamUrl);
        addKey("artworkUrl", &track->artworkUrl);
        addKey("rating", &track->rating);
    }

    std::shared_ptr<State> startObject() override
    {
        // m_currentKey is the key read just before this object. Only "artist" gets a reading
        // state, and any other nested object is skipped.
        if (m_currentKey == u"artist")
            return std::make_shared<BenchArtistState>(&m_target->artist);
        return createIgnoringState();
    }

    std::shared_ptr<State> startArray() override
    {
        // Only the "tags" array is read, into the track's list of strings.
        if (m_currentKey == u"tags")
            return std::make_shared<KeyArrayState>(&m_target->tags);
        return createIgnoringState();
    }
};

class BenchTrackListState : public ArrayState<std::vector<BenchTrack>> {
public:
    using ArrayState::ArrayState;

protected:
    // Gives each array element a track state bound to the record it is handed.
    std::shared_ptr<State> elementState(BenchTrack* track) override
    {
        return std::make_shared<BenchTrackState>(track);
    }
};

// ---- The raw side: rapidjson's reader, transcoding to UTF-16, into the same records

class RawTrackHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF16<char16_t>, RawTrackHandler> {
public:
    explicit RawTrackHandler(std::vector<BenchTrack>& tracks)
        : m_tracks(tracks)
    {
    }

    // Depth counts open containers: 1 inside the outer array, 2 inside a track, 3 inside its
    // artist or tags. The check comes before the increment, so depth 2 means a track's "tags"
    // array.
    bool StartArray()
    {
        if (m_depth == 2 && m_key == u"tags")
            m_inTags = true;
        ++m_depth;
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        --m_depth;
        m_inTags = false;
        return true;
    }
    bool StartObject()
    {
        ++m_depth;
        if (m_depth == 2)
            m_tracks.emplace_back();
        // Depth is already raised here; m_key still holds the key that came before the object,
        // such as "artist".
        m_inArtist = m_depth == 3 && m_key == u"artist";
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        --m_depth;
        m_inArtist = false;
        return true;
    }
    // The reader has already transcoded the key to UTF-16, and the copy flag is ignored because
    // assign copies.
    bool Key(const char16_t* text, rapidjson::SizeType length, bool)
    {
        m_key.assign(text, length);
        return true;
    }
    bool String(const char16_t* text, rapidjson::SizeType length, bool)
    {
        // Tags go straight to the newest track; other strings go to the field named by the last
        // key.
        if (m_inTags) {
            m_tracks.back().tags.emplace_back(text, length);
            return true;
        }
        if (StringImpl* field = fieldOfKey())
            field->assign(text, length);
        return true;
    }
    // Numbers become decimal text: duration 180000 becomes "180000", and rating 4.5 passes through
    // std::to_string as "4.500000".
    bool Int(int value) { return number(std::to_string(value)); }
    bool Uint(unsigned value) { return number(std::to_string(value)); }
    bool Bool(bool value)
    {
        if (StringImpl* field = fieldOfKey())
            *field = value ? u"true" : u"false";
        return true;
    }
    bool Double(double value) { return number(std::to_string(value)); }
    // Returning true lets events with no handler of their own, such as null, pass without stopping
    // the parse.
    bool Default() { return true; }

private:
    // The digits are ASCII, so widening each char to one UTF-16 unit is exact.
    bool number(const std::string& digits)
    {
        if (StringImpl* field = fieldOfKey())
            field->assign(digits.begin(), digits.end());
        return true;
    }

    StringImpl* fieldOfKey()
    {
        // Guards values that arrive before any track object exists.
        if (m_tracks.empty())
            return nullptr;
        BenchTrack& track = m_tracks.back();
        if (m_inArtist)
            return m_key == u"name" ? &track.artist.name : m_key == u"id" ? &track.artist.id : nullptr;
        // Outside the artist, only direct members of a track fill fields. Keys such as
        // "popularity" or "isrc" find no entry and are dropped.
        if (m_depth != 2)
            return nullptr;
        // Built once, on first use, then searched linearly over its 11 entries.
        static const std::pair<const char16_t*, StringImpl BenchTrack::*> fields[] = {{u"id", &BenchTrack::id},
            {u"title", &BenchTrack::title}, {u"album", &BenchTrack::album}, {u"genre", &BenchTrack::genre},
            {u"duration", &BenchTrack::duration}, {u"trackNumber", &BenchTrack::trackNumber},
            {u"explicit", &BenchTrack::explicitLyrics}, {u"releaseDate", &BenchTrack::releaseDate},
            {u"streamUrl", &BenchTrack::streamUrl}, {u"artworkUrl", &BenchTrack::artworkUrl},
            {u"rating", &BenchTrack::rating}};
        for (const auto& [name, member] : fields) {
            if (m_key == name)
                return &(track.*member);
        }
        return nullptr;
    }

    std::vector<BenchTrack>& m_tracks;
    StringImpl m_key;
    int m_depth = 0;
    bool m_inArtist = false;
    bool m_inTags = false;
};

// ---- The data: track-like records of about 560 bytes, some keys no state asks for

std::string trackRecords()
{
    std::string json = "[";
    for (int i = 0; i < recordCount; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0)
            json += ",";
        json += "{\"id\":\"tr-" + n + "-a8f3c2d1\",\"title\":\"The Song Number " + n
            + " (Remastered \u00e9dition)\",\"album\":\"An Album Called Something Long " + n
            + "\",\"genre\":\"Alternative Rock\",\"duration\":" + std::to_string(180000 + i)
            + ",\"trackNumber\":" + std::to_string(i % 20 + 1)
            + ",\"explicit\":false,\"releaseDate\":\"2019-04-12T00:00:00Z\",\"streamUrl\":\"https://stream.example."
              "com/tracks/"
            + n + "/play?format=aac&quality=high\",\"artworkUrl\":\"https://images.example.com/art/" + n
            + "/600x600bb.jpg\",\"rating\":4.5,\"artist\":{\"name\":\"Some Artist " + n + "\",\"id\":\"ar-" + n
            + "\",\"country\":\"GB\"},\"tags\":[\"rock\",\"indie\",\"guitar\"],\"popularity\":" + std::to_string(i % 100)
            + ",\"isrc\":\"GBAYE190" + n + "\",\"copyright\":\"(P) 2019 A Record Label Limited\",\"composer\":\"A. "
              "Composer, B. Songwriter\"}";
    }
    return json + "]";
}

void BM_JsonReadingModel(benchmark::State& state)
{
    // Built once per case, outside the timed region.
    const std::string json = trackRecords();
    // Integer division: a 5,612,345-byte string would be labelled "5612 kB".
    state.SetLabel(std::to_string(json.size() / 1000) + " kB");
    // Default options: one call per side per iteration, with the order alternating.
    Bench::compare(
        state,
        [&json] {
            rapidjson::Document document;
            // Both steps sit inside the timed lambda, so building the whole document counts
            // towards ours.
            Kelvra::JS::getDocument(json, document);
            std::vector<BenchTrack> tracks;
            Kelvra::JS::parseInto<BenchTrackListState>(document, tracks);
            // Neither lambda returns a value, so freeing the tracks is timed on both sides.
            benchmark::DoNotOptimize(tracks.data());
        },
        [&json] {
            std::vector<BenchTrack> tracks;
            RawTrackHandler handler(tracks);
            // The reader takes UTF-8 input and calls the handler with UTF-16 text; Parse's result
            // is not checked.
            rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF16<char16_t>> reader;
            rapidjson::StringStream stream(json.c_str());
            reader.Parse(stream, handler);
            benchmark::DoNotOptimize(tracks.data());
        });
}
BENCHMARK(BM_JsonReadingModel)->Unit(benchmark::kMillisecond);

} // namespace

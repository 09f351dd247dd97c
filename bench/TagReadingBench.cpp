// Reading the tags of a folder of 10,000 local files through the parser manager (a parser chosen by
// extension, a track filled with every column and property the parsers set) beside TagLib reading the
// same fields of the same files directly: the generic tag, the length, and each format's own fields for
// album artist, disc number, contributors and release date.
#include "BenchSupport.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "library/Track.h"
#include "media/parsers/MediaParserManager.h"
#include "native/Util/Strings.h"
#include "support/MediaFiles.h"
#include "support/MediaTags.h"

namespace {

// The files cycle through the kinds, and index % 4 picks the original to copy; track6, for
// example, is a copy of the flac original.
constexpr int tagBenchFileCount = 10000;
// This order decides which original each index copies, through index % originals.size().
const char* const tagBenchKinds[] = {"mp3", "m4a", "flac", "ogg"};

// Where each common kind keeps the fields beyond the generic tag.
struct TagBenchFields {
    const char* albumArtist;
    const char* composer;
    const char* disc;
};

// mp3 gets ID3v2 frame ids and m4a gets MP4 item names. Any other kind, which here means flac and
// ogg, falls through to the Xiph comment field names.
TagBenchFields tagBenchFieldsOf(const std::string& kind)
{
    if (kind == "mp3")
        return {"TPE2", "TCOM", "TPOS"};
    if (kind == "m4a")
        return {"aART", "\251wrt", "disk"};
    return {"ALBUMARTIST", "COMPOSER", "DISCNUMBER"};
}

// A folder of tagged files, removed with the object.
class TagBenchFolder {
public:
    TagBenchFolder()
    {
        const char* temp = std::getenv("TMPDIR");
        // The folder sits under TMPDIR, or /tmp when that is unset, with a random name so that
        // parallel runs do not collide.
        m_root = boost::filesystem::path(temp ? temp : "/tmp") / boost::filesystem::unique_path("orvane-tagbench-%%%%-%%%%");
        boost::filesystem::create_directories(m_root);
        std::vector<std::string> originals;
        for (const std::string kind : tagBenchKinds) {
            const std::string original = (m_root / ("original." + kind)).string();
            TestSupport::MediaOptions options;
            options.seconds = 2;
            // One two-second original is made per kind, and it alone carries the three
            // format-specific fields; the copies inherit them through copy_file.
            if (!TestSupport::makeMediaFile(original, options))
                throw std::runtime_error("ffmpeg could not make " + original);
            const TagBenchFields fields = tagBenchFieldsOf(kind);
            TestSupport::addTagField(original, fields.albumArtist, "The Bench Players");
            TestSupport::addTagField(original, fields.composer, "Ada North");
            TestSupport::addTagField(original, fields.disc, "1/2");
            originals.push_back(original);
        }
        for (int index = 0; index < tagBenchFileCount; ++index) {
            const std::string& original = originals[index % originals.size()];
            // Takes the text after the last dot, so "original.flac" yields "flac".
            const std::string kind = original.substr(original.rfind('.') + 1);
            const std::string path = (m_root / ("track" + std::to_string(index) + "." + kind)).string();
            boost::filesystem::copy_file(original, path);
            TestSupport::BasicTags tags;
            tags.title = "Song " + std::to_string(index);
            // Varies the tags by index; index 100 gives "Artist 3", "Album 7", genre Rock (even
            // index), year 1980 and track 1.
            tags.artist = "Artist " + std::to_string(index % 97);
            tags.album = "Album " + std::to_string(index % 31);
            tags.genre = index % 2 ? "Jazz" : "Rock";
            tags.comment = "Song ID: 2" + std::to_string(index);
            tags.year = 1950 + index % 70;
            tags.track = 1 + index % 20;
            TestSupport::setBasicTags(path, tags);
            m_paths.push_back(path);
        }
    }
    // Removes the whole root, originals included, once the benchmark function returns.
    ~TagBenchFolder() { boost::filesystem::remove_all(m_root); }

    const std::vector<std::string>& paths() const { return m_paths; }

private:
    boost::filesystem::path m_root;
    std::vector<std::string> m_paths;
};

// Counts the files for which Parse returns true, giving each file a fresh Track and passing a null
// second argument.
std::size_t readTagsThroughParsers(const std::vector<std::string>& paths)
{
    std::size_t complete = 0;
    for (const std::string& path : paths) {
        auto track = boost::make_shared<Track>();
        bool unknown = false;
        complete += Kelvra::MediaParserManager::Parse(Foundation::toWide(path), nullptr, track, unknown) ? 1 : 0;
    }
    return complete;
}

// A null tag or an absent frame gives 0, so callers can pass a missing tag straight through.
// Otherwise it gives the length of the first frame's text, and the summed lengths keep the reads
// from being optimized away.
std::size_t lengthOfFirst(TagLib::ID3v2::Tag* tag, const char* frameId)
{
    if (!tag || tag->frameList(frameId).isEmpty())
        return 0;
    return tag->frameList(frameId).front()->toString().size();
}

// Gives 0 for a null comment, an absent field or an empty value list; otherwise the length of the
// first value.
std::size_t lengthOfFirst(TagLib::Ogg::XiphComment* comment, const char* field)
{
    if (!comment)
        return 0;
    const auto found = comment->fieldListMap().find(field);
    return found == comment->fieldListMap().end() || found->second.isEmpty() ? 0 : found->second.front().size();
}

// The format's own fields, as the parsers read them.
std::size_t readOwnFields(TagLib::File* file)
{
    std::size_t sum = 0;
    // Chooses by dynamic type: MPEG reads ID3v2 frames, MP4 reads items, FLAC reads both Xiph and
    // ID3v2, and Ogg Vorbis reads Xiph only. Any other type leaves both pointers null, so every
    // lookup adds 0.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        TagLib::ID3v2::Tag* tag = mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr;
        for (const char* frame : {"TPE2", "TPOS", "TOPE", "TCOM", "TEXT", "TOLY", "TPUB"})
            sum += lengthOfFirst(tag, frame);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        TagLib::MP4::Tag* tag = mp4->tag();
        for (const char* key : {"aART", "\251wrt"}) {
            if (tag->contains(key))
                sum += tag->item(key).toStringList().toString().size();
        }
        // Only the first number of the disc pair is added, so "1/2" contributes 1.
        if (tag->contains("disk"))
            sum += static_cast<std::size_t>(tag->item("disk").toIntPair().first);
    } else {
        TagLib::Ogg::XiphComment* comment = nullptr;
        TagLib::ID3v2::Tag* id3 = nullptr;
        if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
            comment = flac->hasXiphComment() ? flac->xiphComment() : nullptr;
            id3 = flac->hasID3v2Tag() ? flac->ID3v2Tag() : nullptr;
        } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
            comment = vorbis->tag();
        }
        // For Vorbis, id3 stays null and these lookups add nothing. Both spellings of a field are
        // tried, matching the parsers' readers.
        for (const char* frame : {"TPE2", "TPOS", "TOPE", "TCOM", "TEXT", "TOLY", "TPUB"})
            sum += lengthOfFirst(id3, frame);
        for (const char* field : {"ALBUMARTIST", "ALBUM ARTIST", "DISCNUMBER", "DISC NUMBER", "PERFORMER", "COMPOSER",
                                  "LYRICIST", "SONGWRITER", "SONG WRITER", "PUBLISHER", "DATE"})
            sum += lengthOfFirst(comment, field);
    }
    return sum;
}

std::size_t readTagsDirectly(const std::vector<std::string>& paths)
{
    std::size_t sum = 0;
    for (const std::string& path : paths) {
        // Average audio-properties accuracy is requested, and files that fail to open are skipped.
        // Text lengths, track and year numbers, the length in seconds and the own fields all go
        // into one sum.
        TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
        if (file.isNull())
            continue;
        const TagLib::Tag* tag = file.tag();
        sum += tag->title().size() + tag->artist().size() + tag->album().size() + tag->genre().size() +
               tag->comment().size() + tag->track() + tag->year();
        if (file.audioProperties())
            sum += static_cast<std::size_t>(file.audioProperties()->lengthInSeconds());
        sum += readOwnFields(file.file());
    }
    return sum;
}

void BM_TagReading(benchmark::State& state)
{
    // The folder of 10,000 files is built before the comparison and removed when the function
    // returns.
    const TagBenchFolder folder;
    Bench::compare(
        state, [&] { benchmark::DoNotOptimize(readTagsThroughParsers(folder.paths())); },
        [&] { benchmark::DoNotOptimize(readTagsDirectly(folder.paths())); });
    state.counters["files"] = tagBenchFileCount;
}
// The iterations are fixed at three because every round reads all 10,000 files.
BENCHMARK(BM_TagReading)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace

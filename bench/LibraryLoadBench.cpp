// The music library's load: every "track." and "playlist." record of a library database read, turned
// into a track or playlist and filed under every index, against one LevelDB iterator over the same
// records that only decodes each record's property map. Each side's time ends with its pass: the
// library's release and the raw database's closing come after.
#include "BenchSupport.h"

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/MetadataContainer.h"
#include "library/MetadataContainerArchive.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "storage/KelvraEnv.h"
#include "storage/ValueStorage.h"

namespace {

// The load logs a few records per run; without a sink they would pile up in memory.
class DiscardingLogger : public Kelvra::Logger {
public:
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string&) override { }
    void startNewLogFile() override { }
};

const char* const genres[] = {"Rock", "Jazz", "Classical", "Hip-Hop", "Electronic", "Folk", "Blues", "Pop"};

std::string numbered(const char* prefix, long number) { return prefix + std::to_string(number); }

// One track with the columns a real library fills: an album of about ten tracks, an artist of about
// five albums, a catalog id for most, a file path for some, uploaded and cloud flags in between.
void writeTrack(const boost::shared_ptr<MetadataManager>& manager, long index)
{
    Track track(manager, numbered("ML-track-", index));
    const long album = index / 10;
    const long artist = album / 5;
    track.set_name(numbered("Song title number ", index));
    track.set_sortTitle(numbered("song title number ", index));
    track.set_albumName(numbered("Album ", album));
    track.set_sortAlbumName(numbered("album ", album));
    track.set_artistName(numbered("Artist ", artist));
    track.set_sortArtistName(numbered("artist ", artist));
    track.set_albumArtistName(numbered("Artist ", artist));
    track.set_sortAlbumArtistName(numbered("artist ", artist));
    track.set_genre(genres[artist % 8]);
    track.set_albumPrimaryGenre(genres[artist % 8]);
    track.set_trackNum(static_cast<std::int32_t>(index % 10 + 1));
    track.set_discNum(1);
    track.set_duration(static_cast<std::uint32_t>(180 + index % 120));
    if (index % 4 != 0) {
        track.set_pexo(numbered("B0TRK", index));
        track.set_albumPexo(numbered("B0ALB", album));
        track.set_artistPexo(numbered("B0ART", artist));
        track.set_objectId(numbered("cloud-object-", index));
        track.set_isCloud(true);
        track.set_purchaseDate("2019-05-01T10:00:00Z");
    }
    if (index % 3 == 0) {
        track.set_localFilePath("/home/listener/Music/" + numbered("Artist ", artist) + "/" + numbered("Album ", album)
                                + "/" + numbered("", index) + ".mp3");
        track.set_isDevice(true);
        track.set_uploaded(index % 4 == 0);
    }
    track.commit();
}

constexpr long playlistCount = 5;
constexpr long tracksPerPlaylist = 25;

// A user playlist listing tracks spread over the library.
void writePlaylist(const boost::shared_ptr<MetadataManager>& manager, long index, long librarySize)
{
    Playlist playlist(manager, numbered("ML-playlist-", index));
    playlist.set_title(numbered("Playlist ", index));
    playlist.setType("user");
    std::string entries;
    for (long entry = 0; entry < tracksPerPlaylist; ++entry) {
        const long track = (index * 7919 + entry * 104729) % librarySize;
        entries += (entry == 0 ? "" : ",") + numbered("entry-", index * tracksPerPlaylist + entry) + ";"
                   + numbered("ML-track-", track);
    }
    playlist.setTrackList(entries);
    playlist.set_totalTrackCount(static_cast<std::uint32_t>(tracksPerPlaylist));
    playlist.save();
}

// The generated databases, removed when the program ends.
struct LibraryFolders {
    ~LibraryFolders()
    {
        boost::system::error_code ignored;
        for (const auto& [size, folder] : bySize)
            boost::filesystem::remove_all(folder, ignored);
    }
    std::map<long, std::string> bySize;
};

// A library database of the given size, written once per size through the real records.
const std::string& libraryOfSize(long size)
{
    static LibraryFolders folders;
    std::string& folder = folders.bySize[size];
    if (!folder.empty())
        return folder;
    folder = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("orvane-bench-library-%%%%%%"))
                 .string();
    {
        const auto manager = boost::make_shared<MetadataManager>(Foundation::toWide(folder));
        for (long index = 0; index < size; ++index)
            writeTrack(manager, index);
        for (long index = 0; index < playlistCount; ++index)
            writePlaylist(manager, index, size);
    }
    // Opened once more before any timing: the first open after the writes turns their log into a
    // table, which would otherwise fall on whichever side happens to run first.
    { ValueStorage settled(Foundation::toWide(folder)); }
    return folder;
}

// A loaded library, checked and released when dropped: after its load's time is taken, since neither
// belongs to the load (the program releases its library when the last window closes).
class LoadedLibrary {
public:
    LoadedLibrary(boost::shared_ptr<MusicLibrary> loaded, long expected, benchmark::State& state)
        : library(std::move(loaded))
        , expectedTracks(expected)
        , checked(&state)
    {
    }
    // A moved-from one holds no library.
    LoadedLibrary(LoadedLibrary&&) = default;
    LoadedLibrary& operator=(LoadedLibrary&&) = delete;
    ~LoadedLibrary()
    {
        if (!library)
            return;
        if (static_cast<long>(library->getAllTracks().size()) != expectedTracks
            || static_cast<long>(library->getAllPlaylists().size()) != playlistCount)
            checked->SkipWithError("the library did not load every track and playlist");
        library->release();
    }

private:
    boost::shared_ptr<MusicLibrary> library;
    long expectedTracks;
    benchmark::State* checked;
};

// The project's path: a library over the folder, initialised as at program start, and its load on
// thread 105 awaited.
LoadedLibrary loadLibrary(const std::string& folder, long expected, benchmark::State& state)
{
    const auto library = boost::make_shared<MusicLibrary>(Foundation::toWide(folder));
    library->initialize();
    std::promise<void> loaded;
    Kelvra::Event::Dispatcher::post(Kelvra::Event::MUSIC_LIBRARY_THREAD,
                                    Kelvra::Event::Task([&loaded] { loaded.set_value(); }));
    loaded.get_future().wait();
    return LoadedLibrary(library, expected, state);
}

// The raw side's database, closed when dropped, after the iteration's time is taken, as the library
// is released after its load's.
struct OpenedDatabase {
    std::unique_ptr<leveldb::Cache> cache;
    std::unique_ptr<leveldb::DB> database;
};

// The raw path: the database opened with the same options, one iterator over the records, each
// decoded into its property map. The options include the program's LevelDB environment, the one every
// database of the program reads its tables through (LevelDB's own default cannot be replaced in a
// prebuilt library), and the iterator, like the library's scan, leaves the block cache alone. Kept out
// of line, so that a profile of the program shows it apart.
[[gnu::noinline]] OpenedDatabase iterateRecords(const std::string& folder, long expected, benchmark::State& state)
{
    OpenedDatabase opened{std::unique_ptr<leveldb::Cache>(leveldb::NewLRUCache(104857600)), nullptr};
    leveldb::Options options;
    options.block_cache = opened.cache.get();
    options.write_buffer_size = 52428800;
    options.compression = leveldb::kNoCompression;
    options.env = leveldb::KelvraEnv::instance();
    leveldb::DB* database = nullptr;
    if (!leveldb::DB::Open(options, folder, &database).ok()) {
        state.SkipWithError("cannot open the database");
        return opened;
    }
    opened.database.reset(database);
    long decoded = 0;
    leveldb::ReadOptions scan;
    scan.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(database->NewIterator(scan));
    for (const char* prefix : {MetadataContainer::trackPrefix, MetadataContainer::playlistPrefix}) {
        const std::size_t prefixSize = std::char_traits<char>::length(prefix);
        for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
            const leveldb::Slice key = it->key();
            const leveldb::Slice value = it->value();
            MetadataContainer container(std::string(key.data() + prefixSize, key.size() - prefixSize), prefix);
            Kelvra::Records::fromBytes(value.data(), value.size(), container);
            benchmark::DoNotOptimize(container.values().size());
            ++decoded;
        }
    }
    if (decoded != expected + playlistCount)
        state.SkipWithError("the iterator did not decode every record");
    return opened;
}

void BM_LibraryLoad(benchmark::State& state)
{
    static const bool quiet = [] {
        Kelvra::Logging::instance().setLogger(std::make_unique<DiscardingLogger>());
        return true;
    }();
    benchmark::DoNotOptimize(quiet);
    const long size = static_cast<long>(state.range(0));
    const std::string& folder = libraryOfSize(size);
    Bench::compare(
        state, [&] { return loadLibrary(folder, size, state); }, [&] { return iterateRecords(folder, size, state); },
        {1, true});
    state.SetComplexityN(size);
}

// The case's time is the load's alone, so the complexity fitted over the sizes is the load's own. The
// warm-up leaves untimed the first load of each size, the one that grows the process's heap to hold that
// many tracks: the kernel's cost of those fresh pages falls only on a process's first load of the size
// and varies from machine to machine (on a virtual machine it can exceed the raw pass itself). The minimum time gives the largest size more than one iteration,
// so that its figures do not all come from the library side going first.
BENCHMARK(BM_LibraryLoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->MinWarmUpTime(1.0)
    ->MinTime(2.0)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

} // namespace

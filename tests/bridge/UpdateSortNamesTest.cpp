// Filling a library track's sort names from its names: the album artist taken from the artist when it
// is unknown, the four sort-name columns from known names only, the columns marked changed, and the
// track's lock held while it happens.

#include "bridge/SortName.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "library/Track.h"

namespace {

using Kelvra::JS::updateSortNames;

// nullptr leaves a column as a new track has it ("__UNKNOWN__").
struct Names {
    const char* title;
    const char* artist;
    const char* albumArtist;
    const char* album;
};

struct SortNames {
    const char* sortTitle;
    const char* sortAlbumArtist;
    const char* sortArtist;
    const char* sortAlbum;
};

struct Case {
    const char* what;
    Names names;
    SortNames before; // set before the update
    const char* albumArtistAfter;
    SortNames after;
    std::set<std::int32_t> changed; // columns the update marks changed, besides those set up
};

const char* const unknown = "__UNKNOWN__";

boost::shared_ptr<Track> trackWith(const Names& names, const SortNames& sortNames)
{
    auto track = boost::make_shared<Track>();
    if (names.title)
        track->set_name(names.title);
    if (names.artist)
        track->set_artistName(names.artist);
    if (names.albumArtist)
        track->set_albumArtistName(names.albumArtist);
    if (names.album)
        track->set_albumName(names.album);
    if (sortNames.sortTitle)
        track->set_sortTitle(sortNames.sortTitle);
    if (sortNames.sortAlbumArtist)
        track->set_sortAlbumArtistName(sortNames.sortAlbumArtist);
    if (sortNames.sortArtist)
        track->set_sortArtistName(sortNames.sortArtist);
    if (sortNames.sortAlbum)
        track->set_sortAlbumName(sortNames.sortAlbum);
    return track;
}

std::string text(const char* value)
{
    return value ? value : unknown;
}

TEST(UpdateSortNamesTest, SortNamesComeFromKnownNamesOnly)
{
    // No locale is chosen until the internationalisation object has its state (it has none in this
    // test): upper case, punctuation removed, but no articles.
    ASSERT_EQ(Kelvra::JS::currentSortLocaleName(), "UNKNOWN_LOCALE");
    using T = Track;
    const Case cases[] = {
        {"every name known", {"The Night Owls", "Harbor Lights", "Various Artists", "Rock/Pop"}, {}, "Various Artists",
            {"THE NIGHT OWLS", "VARIOUS ARTISTS", "HARBOR LIGHTS", "ROCK POP"},
            {T::sortTitle, T::sortAlbumArtistName, T::sortArtistName, T::sortAlbumName}},
        {"the album artist is the artist when unknown", {nullptr, "Harbor Lights", nullptr, nullptr}, {},
            "Harbor Lights", {nullptr, "HARBOR LIGHTS", "HARBOR LIGHTS", nullptr},
            {T::albumArtistName, T::sortAlbumArtistName, T::sortArtistName}},
        {"nothing known", {}, {}, unknown, {}, {}},
        // Names set empty or blank are stored as unknown.
        {"unknown names keep their sort names", {"   ", "", "\t", " "}, {"OLD T", "OLD AA", "OLD A", "OLD AL"}, unknown,
            {"OLD T", "OLD AA", "OLD A", "OLD AL"}, {}},
        {"an unknown album keeps its sort album name", {"x", nullptr, "y", nullptr},
            {nullptr, nullptr, nullptr, "KEEP ME"}, "y", {"X", "Y", nullptr, "KEEP ME"},
            {T::sortTitle, T::sortAlbumArtistName}},
        {"an unknown artist leaves the album artist and the sort artist name", {"x", nullptr, nullptr, "z"},
            {nullptr, "OLD AA", "OLD A", nullptr}, unknown, {"X", "OLD AA", "OLD A", "Z"},
            {T::sortTitle, T::sortAlbumName}},
        {"known names replace earlier sort names", {"New", "Art", "Band", "Disc"},
            {"OLD T", "OLD AA", "OLD A", "OLD AL"}, "Band", {"NEW", "BAND", "ART", "DISC"}, {}},
        // A name that cleans down to nothing is its own sort name; punctuation runs become one blank and
        // the ends are trimmed.
        {"punctuation", {"?!", "...And Then Some", "(Night Owls)", "a - b"}, {}, "(Night Owls)",
            {"?!", "NIGHT OWLS", "AND THEN SOME", "A   B"},
            {T::sortTitle, T::sortAlbumArtistName, T::sortArtistName, T::sortAlbumName}},
        {"articles stay without a locale, other scripts are upper-cased",
            {"The The", "Beyonc\u00e9", nullptr, "Die F\u00fcchse"}, {}, "Beyonc\u00e9",
            {"THE THE", "BEYONC\u00c9", "BEYONC\u00c9", "DIE F\u00dcCHSE"},
            {T::albumArtistName, T::sortTitle, T::sortAlbumArtistName, T::sortArtistName, T::sortAlbumName}},
        // Only the exact marker counts as unknown.
        {"a name that only looks unknown", {"__unknown__", "  Night Owls  ", nullptr, nullptr}, {}, "Night Owls",
            {"UNKNOWN", "NIGHT OWLS", "NIGHT OWLS", nullptr},
            {T::sortTitle, T::albumArtistName, T::sortAlbumArtistName, T::sortArtistName}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto track = trackWith(c.names, c.before);
        std::set<std::int32_t> expectedChanged = track->changedColumns();
        expectedChanged.insert(c.changed.begin(), c.changed.end());
        // A new sort album-artist name moves the track to another album id.
        if (expectedChanged.count(T::sortAlbumArtistName))
            expectedChanged.insert(T::albumId);
        const std::string title = track->get_name();
        const std::string artist = track->get_artistName();
        const std::string album = track->get_albumName();

        updateSortNames(track);

        EXPECT_EQ(track->get_albumArtistName(), text(c.albumArtistAfter));
        EXPECT_EQ(track->get_sortTitle(), text(c.after.sortTitle));
        EXPECT_EQ(track->get_sortAlbumArtistName(), text(c.after.sortAlbumArtist));
        EXPECT_EQ(track->get_sortArtistName(), text(c.after.sortArtist));
        EXPECT_EQ(track->get_sortAlbumName(), text(c.after.sortAlbum));
        EXPECT_EQ(track->changedColumns(), expectedChanged);
        // The names themselves stay.
        EXPECT_EQ(track->get_name(), title);
        EXPECT_EQ(track->get_artistName(), artist);
        EXPECT_EQ(track->get_albumName(), album);

        // A second run finds nothing left to do.
        updateSortNames(track);
        EXPECT_EQ(track->get_albumArtistName(), text(c.albumArtistAfter));
        EXPECT_EQ(track->get_sortTitle(), text(c.after.sortTitle));
        EXPECT_EQ(track->get_sortAlbumArtistName(), text(c.after.sortAlbumArtist));
        EXPECT_EQ(track->get_sortArtistName(), text(c.after.sortArtist));
        EXPECT_EQ(track->get_sortAlbumName(), text(c.after.sortAlbum));
        EXPECT_EQ(track->changedColumns(), expectedChanged);
    }
}

// The album artist set from the artist is the one its sort name is made from, in the same run.
TEST(UpdateSortNamesTest, SortAlbumArtistFollowsTheAlbumArtistJustSet)
{
    const auto track = trackWith({nullptr, "Harbor Lights", nullptr, nullptr}, {nullptr, "STALE", nullptr, nullptr});
    updateSortNames(track);
    EXPECT_EQ(track->get_albumArtistName(), "Harbor Lights");
    EXPECT_EQ(track->get_sortAlbumArtistName(), "HARBOR LIGHTS");
    // Later changes of the artist leave the album artist now set.
    track->set_artistName("Other");
    updateSortNames(track);
    EXPECT_EQ(track->get_albumArtistName(), "Harbor Lights");
    EXPECT_EQ(track->get_sortAlbumArtistName(), "HARBOR LIGHTS");
    EXPECT_EQ(track->get_sortArtistName(), "OTHER");
}

// The track is read and changed under its lock: an update waits while another thread holds it.
TEST(UpdateSortNamesTest, WaitsForTheTracksLock)
{
    const auto track = trackWith({"Night", "Art", nullptr, "Disc"}, {});
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread holder([&] {
        track->getLock().lock();
        {
            std::unique_lock<std::mutex> guard(mutex);
            held = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        }
        track->getLock().unlock();
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return held; });
    }
    auto updating = std::async(std::launch::async, [&] { updateSortNames(track); });
    EXPECT_EQ(updating.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
        changed.notify_all();
    }
    holder.join();
    updating.get();
    EXPECT_EQ(track->get_sortTitle(), "NIGHT");
    EXPECT_EQ(track->get_sortAlbumArtistName(), "ART");
}

} // namespace

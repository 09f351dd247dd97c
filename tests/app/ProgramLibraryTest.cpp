// The program with a library database in its home: the browser process loads the library when its
// context is ready and lets it go when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/AppTestSupport.h"
#include "library/MetadataManager.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "support/TempHome.h"

namespace {

using namespace AppTestSupport;

class ProgramLibraryTest : public ProgramFixture {
protected:
    // Tracks written through the real records where the program keeps its library.
    void storeLibraryTracks(const std::vector<std::string>& ids)
    {
        const std::string folder = home.dataHome() + "/Orvane Music/Data/Library";
        const auto manager = boost::make_shared<MetadataManager>(Foundation::toWide(folder));
        for (const std::string& id : ids) {
            Track track(manager, id);
            track.set_name("Song " + id);
            track.commit();
        }
    }
};

TEST_F(ProgramLibraryTest, TheLibraryIsLoadedAtContextStartAndReleasedAtTheEnd)
{
    storeLibraryTracks({"ML-1", "ML-2", "ML-subscription/B0CATALOG"});
    Program first(home, {});
    const ProgramLog log(home);
    const LinePredicate loaded = eventRecord("Browser", "MusicLibrary", "onLoadComplete");
    ASSERT_TRUE(log.waitForLine(loaded)) << log.text() << first.output();
    waitUntilRunning(log, first);
    const std::vector<std::string> lines = log.lines();
    const auto record = std::find_if(lines.begin(), lines.end(), loaded);
    ASSERT_NE(record, lines.end());
    // The catalog track is known, not counted.
    EXPECT_NE(record->find("numTracks: = 2"), std::string::npos) << *record;
    EXPECT_EQ(countLines(lines, loaded), 1u);

    endWithKillAll(home, first);
    // The library's shut-down task ran before the services were let go.
    EXPECT_TRUE(log.waitForLine([](const std::string& line) {
        return eventRecord("Browser", "ShutdownHandler", "shutdownComplete")(line)
            && line.find("MusicLibrary") != std::string::npos;
    })) << log.text();
}

} // namespace

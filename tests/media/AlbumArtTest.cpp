// Pictures in the tags of local files: which one a track's file gives, with which kind, and how a new
// cover replaces the old ones per tag kind without touching a file when there is nothing to write.

#include "media/parsers/MediaParserManager.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fstream>

#include "library/MusicLibrary.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "support/LogCapture.h"
#include "support/MediaFiles.h"
#include "support/MediaTags.h"
#include "support/TempHome.h"

namespace {

using Foundation::toWide;
using TestSupport::TagPicture;

// Picture-type codes as ID3 numbers them; the tests only need to tell front covers from back
// covers.
constexpr int frontCover = 3;
constexpr int backCover = 4;

// Records one call to the album-art cache sink, with the bytes and the key turned into std::string
// so cases can compare them directly.
struct CachedArt {
    std::string bytes;
    std::string kind;
    std::string key;
};

class AlbumArtTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        Kelvra::setAlbumArtCacheSink([this](const Kelvra::PictureBytes& bytes, const std::string& kind, const CefString& key) {
            cached.push_back({std::string(bytes.begin(), bytes.end()), kind, key.ToString()});
        });
    }
    // The sink's lambda holds this, so it is cleared before the fixture goes away.
    void TearDown() override { Kelvra::setAlbumArtCacheSink(nullptr); }

    // Pictures are added in list order, and the cases depend on that order when the first or last
    // picture decides the result.
    std::string makeFile(const std::string& name, const std::vector<TagPicture>& pictures = {})
    {
        const std::string path = tempHome.tempDir() + "/" + name;
        EXPECT_TRUE(TestSupport::makeMediaFile(path));
        for (const TagPicture& picture : pictures)
            EXPECT_TRUE(TestSupport::addPicture(path, picture));
        return path;
    }

    // Writes raw bytes, not a real image. The temporary stream closes at the end of the statement,
    // so the file is complete on return.
    std::string imageFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = tempHome.tempDir() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The picture of the track's file as getAlbumArtOfTrack gives it; "<none>" when it answers false.
    std::pair<std::string, std::string> artOf(const std::string& path, std::uint32_t albumIdSeed = 0)
    {
        auto track = boost::make_shared<Track>();
        track->set_localFilePath(path);
        // A zero seed leaves the album names unset. Any other seed gives the track an album, so
        // the cache key has one to name.
        if (albumIdSeed) {
            track->set_sortAlbumName("ALBUM " + std::to_string(albumIdSeed));
            track->set_sortAlbumArtistName("ARTIST");
        }
        // Read after the names are set, so it is the id the cache key should carry.
        albumId = track->get_albumId();
        Kelvra::PictureBytes bytes;
        std::string kind = "untouched";
        if (!Kelvra::MediaParserManager::createParser(toWide(path))->getAlbumArtOfTrack(track, bytes, kind))
            return {"<none>", kind};
        return {std::string(bytes.begin(), bytes.end()), kind};
    }

    static bool setArt(const std::string& path, const std::string& image)
    {
        // A parser is made for the audio path and handed the image path as a separate argument.
        return Kelvra::MediaParserManager::createParser(toWide(path))->setAlbumArt(toWide(path), toWide(image));
    }

    std::vector<CachedArt> cached;
    std::uint32_t albumId = 0;
};

TEST_F(AlbumArtTest, FrontCoverWinsElseTheLastPictureWithData)
{
    // A front cover wins wherever it sits; with no front cover, the later of two back covers wins.
    // Kind is "png" only for "image/png"; a bare "png" or an empty MIME type gives "jpeg".
    struct Case {
        std::vector<TagPicture> pictures;
        std::string bytes;
        std::string kind;
    } cases[] = {
        {{{"image/jpeg", backCover, "back"}, {"image/png", frontCover, "front"}}, "front", "png"},
        {{{"image/png", backCover, "back1"}, {"image/jpeg", backCover, "back2"}}, "back2", "jpeg"},
        {{{"image/jpeg", frontCover, "front"}, {"image/png", backCover, "back"}}, "front", "jpeg"},
        {{{"png", frontCover, "p"}}, "p", "jpeg"},
        {{{"", frontCover, "e"}}, "e", "jpeg"},
    };
    for (const Case& c : cases) {
        const std::string path = makeFile("art.mp3", c.pictures);
        EXPECT_EQ(artOf(path), std::make_pair(c.bytes, c.kind)) << c.bytes;
    }
}

TEST_F(AlbumArtTest, PictureOfEachKindGoesToTheFileCacheUnderTheAlbumKey)
{
    // One case per tag container: an MP4 cover, an ASF picture, and ID3 tags inside FLAC and WAV.
    const std::pair<const char*, TagPicture> cases[] = {
        {"art.m4a", {"image/png", frontCover, "mp4 cover"}},
        {"art.wma", {"image/png", frontCover, "asf picture"}},
        {"art.flac", {"image/jpeg", frontCover, "id3 in flac"}},
        {"art.wav", {"image/jpeg", frontCover, "id3 in wav"}},
    };
    for (const auto& [name, picture] : cases) {
        // Cleared for each case so exactly one cache write can be counted per file.
        cached.clear();
        const std::string path = makeFile(name, {picture});
        const auto art = artOf(path, 17);
        EXPECT_EQ(art.first, picture.data) << name;
        EXPECT_EQ(art.second, picture.mimeType == "image/png" ? "png" : "jpeg") << name;
        ASSERT_EQ(cached.size(), 1u) << name;
        EXPECT_EQ(cached[0].bytes, picture.data);
        EXPECT_EQ(cached[0].kind, art.second);
        // The key is "alb_" followed by the decimal album id; for example, id 42 gives "alb_42".
        EXPECT_EQ(cached[0].key, "alb_" + std::to_string(albumId));
    }
}

TEST_F(AlbumArtTest, FileWithoutAPictureGivesNothingAndCachesNothing)
{
    for (const char* name : {"none.mp3", "none.ogg", "none.m4a", "none.wmv"}) {
        EXPECT_EQ(artOf(makeFile(name)).first, "<none>") << name;
    }
    auto track = boost::make_shared<Track>();
    Kelvra::PictureBytes bytes;
    std::string kind;
    // A track with no local path, read through a parser for a file that was never made, also
    // answers false.
    EXPECT_FALSE(Kelvra::MediaParserManager::createParser(u"x.mp3")->getAlbumArtOfTrack(track, bytes, kind));
    EXPECT_TRUE(cached.empty());
}

// The picture handler asks by track id: the library's track gives its file's picture, an id the
// library does not hold gives nothing and says so.
TEST_F(AlbumArtTest, ATrackIdIsLookedUpInTheLibraryFirst)
{
    const std::string path = makeFile("library.mp3", {{"image/png", frontCover, "library cover"}});
    auto track = boost::make_shared<Track>();
    track->set_id("ML-album-art");
    track->set_localFilePath(path);
    // The track must be in the library before getAlbumArt can find it by id.
    MusicLibrary::instance()->doUpdate(track, false);
    // The parser is made for the file, but getAlbumArt is given only an id and finds the file
    // through the library's track.
    const auto parser = Kelvra::MediaParserManager::createParser(toWide(path));

    Kelvra::PictureBytes bytes;
    std::string kind;
    ASSERT_TRUE(parser->getAlbumArt("ML-album-art", bytes, kind));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "library cover");
    EXPECT_EQ(kind, "png");
    EXPECT_EQ(cached.size(), 1u);

    // Logs are captured just before the failing call, so its idNotInLibrary event is the one
    // counted.
    const auto logs = TestSupport::captureLogs();
    kind = "untouched";
    EXPECT_FALSE(parser->getAlbumArt("ML-not-in-library", bytes, kind));
    // A failed lookup leaves kind as it was and adds no cache write.
    EXPECT_EQ(kind, "untouched");
    ASSERT_EQ(logs->withEvent("idNotInLibrary").size(), 1u);
    EXPECT_EQ(logs->withEvent("idNotInLibrary")[0].field("id"), "ML-not-in-library");
    EXPECT_EQ(cached.size(), 1u);
}

TEST_F(AlbumArtTest, NewCoverReplacesEveryFrontCoverAndKeepsTheBackCover)
{
    // The back cover sits between two front covers, to show that every front cover is removed, not
    // only the first.
    const std::string path = makeFile("covers.mp3", {{"image/jpeg", frontCover, "f1"}, {"image/jpeg", backCover, "b"},
                                                     {"image/jpeg", frontCover, "f2"}});
    EXPECT_TRUE(setArt(path, imageFile("new.png", "PNGDATA")));
    const std::vector<TagPicture> pictures = TestSupport::readPictures(path);
    // The back cover moves to the front and the new cover is appended, with its MIME type taken
    // from the image file.
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].type, backCover);
    EXPECT_EQ(pictures[0].data, "b");
    EXPECT_EQ(pictures[1].type, frontCover);
    EXPECT_EQ(pictures[1].data, "PNGDATA");
    EXPECT_EQ(pictures[1].mimeType, "image/png");
    EXPECT_EQ(artOf(path), std::make_pair(std::string("PNGDATA"), std::string("png")));

    // A second write from a .jpg file gives image/jpeg, and the saved tag is ID3v2.3.
    EXPECT_TRUE(setArt(path, imageFile("new.jpg", "JPGDATA")));
    EXPECT_EQ(TestSupport::readPictures(path).back().mimeType, "image/jpeg");
    EXPECT_EQ(TestSupport::id3v2MajorVersion(path), 3);
}

TEST_F(AlbumArtTest, Mp4TakesACoverOnlyIntoAnExistingCoverItem)
{
    // An MP4 without a cover item refuses the picture, and its bytes stay identical.
    const std::string bare = makeFile("bare.m4a");
    const std::string before = TestSupport::readFileBytes(bare);
    EXPECT_FALSE(setArt(bare, imageFile("new.png", "PNGDATA")));
    EXPECT_TRUE(TestSupport::readFileBytes(bare) == before);

    const std::string three = makeFile("three.m4a", {{"image/jpeg", frontCover, "c1"}, {"image/jpeg", frontCover, "c2"},
                                                     {"image/jpeg", frontCover, "c3"}});
    EXPECT_TRUE(setArt(three, imageFile("new.png", "PNGDATA")));
    std::vector<std::string> data;
    for (const TagPicture& picture : TestSupport::readPictures(three))
        data.push_back(picture.data + ":" + picture.mimeType);
    // With three covers, the first is dropped and the new one is appended after the other two,
    // which keep their MIME types.
    EXPECT_EQ(data, (std::vector<std::string>{"c2:image/jpeg", "c3:image/jpeg", "PNGDATA:image/png"}));
}

TEST_F(AlbumArtTest, AsfFilesKeepOneNewPicture)
{
    for (const char* name : {"art.wma", "art.wmv"}) {
        const std::string path = makeFile(name, {{"image/jpeg", frontCover, "a"}, {"image/jpeg", backCover, "b"}});
        EXPECT_TRUE(setArt(path, imageFile("new.png", "PNGDATA"))) << name;
        const std::vector<TagPicture> pictures = TestSupport::readPictures(path);
        // The back cover is removed too, so only one front cover with the new PNG remains.
        ASSERT_EQ(pictures.size(), 1u) << name;
        EXPECT_EQ(pictures[0].data, "PNGDATA");
        EXPECT_EQ(pictures[0].mimeType, "image/png");
        EXPECT_EQ(pictures[0].type, frontCover);
    }
}

TEST_F(AlbumArtTest, NothingToWriteLeavesTheAudioFileUnchanged)
{
    const std::string mp3 = makeFile("keep.mp3", {{"image/jpeg", frontCover, "old"}});
    const std::string empty = imageFile("empty.png", "");
    const std::string missing = tempHome.tempDir() + "/missing.png";
    const std::string ogg = makeFile("keep.ogg");
    const std::string flac = makeFile("keep.flac");
    TestSupport::MediaOptions bareOptions;
    bareOptions.id3v2 = false;
    const std::string bare = tempHome.tempDir() + "/bare.mp3";
    ASSERT_TRUE(TestSupport::makeMediaFile(bare, bareOptions));
    const std::string image = imageFile("new.png", "PNGDATA");
    // Each case gives setArt nothing it can write: an empty image, a missing image, Ogg and FLAC
    // files, and an MP3 made without an ID3v2 tag.
    const std::pair<std::string, std::string> cases[] = {
        {mp3, empty}, {mp3, missing}, {ogg, image}, {flac, image}, {bare, image}};
    for (const auto& [audio, picture] : cases) {
        // Comparing the whole file catches any write, not just a change to the picture list.
        const std::string before = TestSupport::readFileBytes(audio);
        EXPECT_FALSE(setArt(audio, picture)) << audio << " " << picture;
        EXPECT_TRUE(TestSupport::readFileBytes(audio) == before) << audio;
    }
    // An audio path that does not exist also answers false.
    EXPECT_FALSE(setArt(tempHome.tempDir() + "/gone.mp3", image));
}

} // namespace

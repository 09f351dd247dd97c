// The parser manager's choice of parser by extension and its refusals.

#include "media/parsers/MediaParserManager.h"
#include "media/parsers/TagParsers.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <typeinfo>

#include "library/Track.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Kelvra::MediaParserManager;

class MediaParserManagerTest : public TestSupport::TempHomeTest { };

// The extension after the last point of the file name picks the parser whatever its case; the
// point in "/m.x" is not used, m4a, m4b and aac share one parser, as do aiff and aif.
TEST_F(MediaParserManagerTest, ExtensionChoosesTheParserInAnyCase)
{
    const std::pair<std::u16string, const std::type_info*> cases[] = {
        {u"/m/a.mp3", &typeid(Kelvra::MP3Parser)},   {u"/m/a.Mp3", &typeid(Kelvra::MP3Parser)},
        {u"/m/a.MP3", &typeid(Kelvra::MP3Parser)},   {u"/m/a.m4a", &typeid(Kelvra::M4AParser)},
        {u"/m/a.M4B", &typeid(Kelvra::M4AParser)},   {u"/m/a.aac", &typeid(Kelvra::M4AParser)},
        {u"/m/a.wma", &typeid(Kelvra::WMAParser)},   {u"/m/a.FLAC", &typeid(Kelvra::FLACParser)},
        {u"/m/a.ogg", &typeid(Kelvra::OGGParser)},   {u"/m/a.aiff", &typeid(Kelvra::AIFFParser)},
        {u"/m/a.aif", &typeid(Kelvra::AIFFParser)},  {u"/m/a.wav", &typeid(Kelvra::WAVParser)},
        {u"/m/a.mp4", &typeid(Kelvra::MP4Parser)},   {u"/m/a.WMV", &typeid(Kelvra::WMVParser)},
        {u"/m/a.pdf", &typeid(Kelvra::PDFMediaParser)}, {u"/m.x/Song.Live.mp3", &typeid(Kelvra::MP3Parser)},
    };
    for (const auto& [path, type] : cases) {
        const auto parser = MediaParserManager::createParser(path);
        // ASSERT stops at a path with no parser, before typeid dereferences it.
        ASSERT_TRUE(parser) << std::string(path.begin(), path.end());
        EXPECT_EQ(typeid(*parser), *type) << std::string(path.begin(), path.end());
    }
    // The reference dynamic_cast throws if the parser is not a MetaDataMediaParser; mp4 is
    // expected as VIDEO and aac as AUDIO.
    EXPECT_EQ(dynamic_cast<Kelvra::MetaDataMediaParser&>(*MediaParserManager::createParser(u"a.mp4")).assetType(), "VIDEO");
    EXPECT_EQ(dynamic_cast<Kelvra::MetaDataMediaParser&>(*MediaParserManager::createParser(u"a.aac")).assetType(), "AUDIO");
}

TEST_F(MediaParserManagerTest, NoParserIsLoggedWithTheExtensionAndRefused)
{
    const std::pair<std::u16string, std::string> cases[] = {
        {u"/m/notes.txt", ".txt"}, {u"/m/README", ""}, {u"/m.dir/README", ""}, {u"/m/a.mp3x", ".mp3x"}};
    for (const auto& [path, ext] : cases) {
        // Captured per path so each path's events are counted alone.
        const auto logs = TestSupport::captureLogs();
        EXPECT_FALSE(MediaParserManager::createParser(path));
        auto track = boost::make_shared<Track>();
        // Starts true so the expected false shows Parse set it.
        bool unknown = true;
        EXPECT_FALSE(MediaParserManager::Parse(path, nullptr, track, unknown));
        EXPECT_FALSE(unknown);
        EXPECT_FALSE(MediaParserManager::writeFileMetadata(path, {{u"title", u"x"}}));
        track->set_localFilePath(std::string(path.begin(), path.end()));
        EXPECT_FALSE(MediaParserManager::ParseWithUnknownMetaData(track));
        MediaParserManager::ProcessMediaFields(track, {u"diskNumber"});
        const auto found = logs->withEvent("mediaParserNotFound");
        // Five calls are made but four events are expected; the first names Parse as its function.
        ASSERT_EQ(found.size(), 4u);
        EXPECT_EQ(found[0].level, 'E');
        EXPECT_EQ(found[0].category, "MediaParserManager");
        EXPECT_EQ(found[0].field("ext"), ext);
        EXPECT_EQ(found[0].field("function"), TestSupport::asFieldValue("Kelvra::MediaParserManager::Parse"));
        // The refused calls leave the track's name at Track::unknown.
        EXPECT_EQ(track->get_name(), Track::unknown);
    }
}

TEST_F(MediaParserManagerTest, AudioExtensionsWithOrWithoutTheirPoint)
{
    const std::pair<std::u16string, bool> cases[] = {
        {u"mp3", true}, {u".mp3", true}, {u".MP3", true}, {u"Aif", true}, {u".m4b", true},
        {u"mp4", false}, {u".wmv", false}, {u"pdf", false}, {u"", false}, {u"..mp3", false}};
    // One leading point or none, in any case; video extensions, pdf, empty text and "..mp3" are
    // not audio.
    for (const auto& [extension, audio] : cases)
        EXPECT_EQ(MediaParserManager::isAudioExtension(extension), audio) << std::string(extension.begin(), extension.end());
}

} // namespace

#include "web/Image/UrlUtils.h"

#include <gtest/gtest.h>

#include <clocale>

#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "native/Util/Deployment.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefParser.h"
#include "platform/cef/CefValues.h"

namespace {

namespace Image = Kelvra::Image;

std::string text(const CefString& value)
{
    return value.ToString();
}

TEST(ImageKeyTest, HashIsTheStoredThirtyTwoBitFormula)
{
    EXPECT_EQ(Image::keyHash(u"abc"), 1849538372u);
    EXPECT_EQ(Image::keyHash(u""), 0u);
    EXPECT_EQ(text(Image::generateCacheKey(u"tmp_", u"https://host.example/abc")), "tmp_4051515624");
    EXPECT_EQ(text(Image::tempCacheKey(u"https://host.example/abc")), "tmp_4051515624");
    EXPECT_EQ(text(Image::stationCacheKey(u"abc", u"station7")), "stn_station7_1849538372");
}

TEST(ImageKeyTest, AlbumKeysAndTheirIdsOverTheUnsignedRange)
{
    EXPECT_EQ(text(Image::albumCacheKey(42)), "alb_42");
    EXPECT_EQ(text(Image::albumArtUrl(42)), "https://image/album.jpg?kelvra-cache-key=alb_42");

    const struct {
        const char16_t* key;
        std::uint32_t albumId;
    } cases[] = {
        {u"alb_42", 42},
        {u"alb_0", 0},
        {u"alb_2147483648", 2147483648u},
        {u"alb_4294967295", 4294967295u},
        {u"alb_4294967296", 0},
        {u"alb_x", 0},
        {u"alb_", 0},
        {u"alb_-1", 0},
        {u"tmp_42", 0},
        {u"ALB_42", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Image::albumIdOfCacheKey(c.key), c.albumId) << Foundation::toUtf8(c.key);
    EXPECT_EQ(Image::albumIdOfCacheKey(Image::albumCacheKey(3000000000u)), 3000000000u);
}

TEST(ImageKeyTest, PrefixTestsAreCaseSensitiveAndNeedTheStart)
{
    using Test = bool (*)(const CefString&);
    const struct {
        Test test;
        const char16_t* key;
        bool expected;
    } cases[] = {
        {Image::isAlbumCacheKey, u"alb_1", true},
        {Image::isAlbumCacheKey, u"Alb_1", false},
        {Image::isAlbumCacheKey, u"x_alb_1", false},
        {Image::isAlbumCacheKey, u"", false},
        {Image::isPlayAllCacheKey, u"PlayAll_a_b", true},
        {Image::isPlayAllCacheKey, u"playall_a", false},
        {Image::isPlaylistImageCacheKey, u"plt4s_1_2", true},
        {Image::isPlaylistImageCacheKey, u"pltbnr_1_2", true},
        {Image::isPlaylistImageCacheKey, u"plt_12", false},
        {Image::isPlaylistImageCacheKey, u"", false},
        {Image::isTempCacheKey, u"tmp_1", true},
        {Image::isTempCacheKey, u"tmp", false},
        {Image::isTempCacheKey, u"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.test(c.key), c.expected) << Foundation::toUtf8(c.key);
}

TEST(ImageUrlTest, AddingKeysAppendsPairsAndTheLastOneIsRead)
{
    const CefString once = Image::addCacheKeyToUrl(u"https://art.example/a.jpg?a=1#top", u"k");
    EXPECT_EQ(text(once), "https://art.example/a.jpg?a=1&kelvra-cache-key=k");
    const CefString twice = Image::addCacheKeyToUrl(once, u"second");
    EXPECT_EQ(text(twice), "https://art.example/a.jpg?a=1&kelvra-cache-key=k&kelvra-cache-key=second");
    EXPECT_EQ(text(Image::cacheKeyOfUrl(twice)), "second");
    EXPECT_EQ(text(Image::addCacheKeyToUrl(u"https://art.example/a.jpg", u"k")),
        "https://art.example/a.jpg?kelvra-cache-key=k");
    EXPECT_EQ(text(Image::cacheKeyOfUrl(u"https://art.example/a.jpg?a=1")), "");
    EXPECT_EQ(text(Image::cacheKeyOfUrl(u"not a url")), "");
}

TEST(ImageUrlTest, KeysDependOnThePathAlone)
{
    const CefString key = Image::generateCacheKey(u"art_", u"https://one.example/img/x.jpg?size=1");
    EXPECT_EQ(text(key), "art_" + std::to_string(Image::keyHash(u"/img/x.jpg")));
    EXPECT_EQ(Image::generateCacheKey(u"art_", u"https://two.example/img/x.jpg?size=2"), key);
    EXPECT_NE(Image::generateCacheKey(u"art_", u"https://one.example/img/y.jpg"), key);
}

TEST(ImageUrlTest, UnparsableUrlsAreLoggedAndKeptOrHashedWhole)
{
    const auto logs = TestSupport::captureLogs();
    const CefString bad(u"not a url");
    EXPECT_EQ(text(Image::generateCacheKey(u"plt_", bad)), "plt_" + std::to_string(Image::keyHash(bad)));
    EXPECT_EQ(Image::addCacheKeyToUrl(bad, u"k"), bad);
    EXPECT_EQ(Image::stripImageServiceTags(bad), bad);
    EXPECT_EQ(Image::stripImageServiceTags(u""), CefString());

    const auto records = logs->withEvent("unableToParseURL");
    ASSERT_EQ(records.size(), 3u);
    const char* functions[] = {
        "Kelvra::Image::generateCacheKey", "Kelvra::Image::addCacheKeyToUrl", "Kelvra::Image::stripImageServiceTags"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, 'E');
        EXPECT_EQ(records[i].category, "Image_UrlUtils");
        EXPECT_EQ(records[i].field("url"), "not a url");
        EXPECT_EQ(records[i].field("function"), TestSupport::asFieldValue(functions[i]));
    }

    Image::queryParamsOfUrl(bad);
    Image::cacheKeyOfUrl(bad);
    EXPECT_EQ(logs->withEvent("unableToParseURL").size(), 3u);
}

TEST(ImageUrlTest, QueryParametersAreTypedAndNotDecoded)
{
    CefURLParts parts;
    parts.query = CefString("kelvra-width=abc&kelvra-height=&kelvra-aspect=expand&flag&x=1=2&&kelvra-blur=-3");
    const CefRefPtr<CefDictionaryValue> params = Image::parseQueryParams(parts);
    EXPECT_EQ(params->GetType(u"kelvra-width"), VTYPE_INT);
    EXPECT_EQ(params->GetInt(u"kelvra-width"), 0);
    EXPECT_EQ(params->GetType(u"kelvra-height"), VTYPE_INT);
    EXPECT_EQ(params->GetInt(u"kelvra-height"), 0);
    EXPECT_EQ(params->GetInt(u"kelvra-blur"), -3);
    EXPECT_EQ(text(params->GetString(u"kelvra-aspect")), "expand");
    EXPECT_EQ(params->GetType(u"flag"), VTYPE_NULL);
    EXPECT_FALSE(params->HasKey(u"x"));
    EXPECT_EQ(params->GetSize(), 5u);

    const CefRefPtr<CefDictionaryValue> fromUrl = Image::queryParamsOfUrl(
        u"https://a.example/i.jpg?kelvra-cache-key=a%20b&kelvra-width=300&kelvra-width=120&t=");
    EXPECT_EQ(text(fromUrl->GetString(u"kelvra-cache-key")), "a%20b");
    EXPECT_EQ(fromUrl->GetInt(u"kelvra-width"), 120);
    EXPECT_EQ(fromUrl->GetType(u"t"), VTYPE_STRING);
    EXPECT_EQ(Image::queryParamsOfUrl(u"https://a.example/i.jpg")->GetSize(), 0u);
    EXPECT_EQ(Image::queryParamsOfUrl(u"nonsense")->GetSize(), 0u);
}

TEST(ImageUrlTest, ServiceTagsAreStrippedFromThePath)
{
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"https://i.example/art/cover._T300_Q70_.jpg", "https://i.example/art/cover.jpg"},
        {"https://i.example/art/cover.jpg?x=1#f", "https://i.example/art/cover.jpg?x=1"},
        // "._" without a later "_.": nothing to cut.
        {"https://i.example/art/cover._T300.jpg", "https://i.example/art/cover._T300.jpg"},
        // Only the ".*_" mark opens the tag.
        {"https://i.example/art/cover.*_SX300_.png", "https://i.example/art/cover.png"},
        // The last "_." lies before the start mark: the path stays.
        {"https://i.example/a_.b/cover._T300", "https://i.example/a_.b/cover._T300"},
        {"https://i.example/a/b._.jpg", "https://i.example/a/b.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(Image::stripImageServiceTags(CefString(c.url))), c.expected) << c.url;
}

TEST(ImageUrlTest, PlainHttpCdnHostsBecomeTheSecureHost)
{
    const std::string domain = Foundation::toUtf8(Kelvra::Deployment::imageCdnDomain());
    const std::string secure = "https://" + Foundation::toUtf8(Kelvra::Deployment::secureImageCdnHostPrefix());
    const struct {
        std::string url;
        std::string expected;
    } cases[] = {
        {"http://ec1." + domain + ".example/images/a.jpg", secure + domain + ".example/images/a.jpg"},
        {"http://g-ec2." + domain + ".example/b.jpg", secure + domain + ".example/b.jpg"},
        {"https://ec1." + domain + ".example/a.jpg", "https://ec1." + domain + ".example/a.jpg"},
        {"http://other.example/a.jpg", "http://other.example/a.jpg"},
        // The host label is exactly three letters or digits 1 to 9.
        {"http://ec10." + domain + ".example/a.jpg", "http://ec10." + domain + ".example/a.jpg"},
        {"http://ec0." + domain + ".example/a.jpg", "http://ec0." + domain + ".example/a.jpg"},
        {"see http://ab1." + domain + ".example/a and http://ab2." + domain + ".example/b",
            "see " + secure + domain + ".example/a and " + secure + domain + ".example/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(Image::rewriteImageHostToHttps(CefString(c.url))), c.expected) << c.url;
}

TEST(ImageMimeTest, ExtensionsAndFormatNames)
{
    const struct {
        const char* mimeType;
        const char* extension;
        const char* format;
    } cases[] = {
        {"", ".jpg", "JPG"},
        {"image/x-unknown-kind", ".jpg", "JPG"},
        {"image/jpeg", ".jpg", "JPG"},
        {"image/png", ".png", "PNG"},
        {"image/gif", ".gif", "GIF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(Image::fileExtensionForMimeType(CefString(c.mimeType))), c.extension) << c.mimeType;
        EXPECT_EQ(Image::imageFormatForMimeType(CefString(c.mimeType)), c.format) << c.mimeType;
    }
}

TEST(ImageMimeTest, FormatNamesIgnoreTheUserLocale)
{
    // Under a Turkish locale the upper case of "i" is a dotted capital that no image format is named with.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "tr_TR.UTF-8"))
        std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(Image::imageFormatForMimeType(u"image/gif"), "GIF");
    EXPECT_EQ(Image::imageFormatForMimeType(u"image/tiff"), "TIF");
    std::setlocale(LC_ALL, saved.c_str());
}

class CacheFilePathTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { ASSERT_TRUE(Kelvra::Storage::InitStorageLocations()); }
};

TEST_F(CacheFilePathTest, KeysNameFilesInTheArtworkFolderOnly)
{
    const Foundation::StringImpl folder = Kelvra::Storage::getArtworkCacheDirectory().toStdU16String();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(Image::cacheFilePath(u"alb_42", u"image/png"), folder + u"/alb_42.png");
    EXPECT_EQ(Image::cacheFilePath(u"tmp_1", u""), folder + u"/tmp_1.jpg");
    for (const CefString& key :
        {CefString(), CefString(u"../../x"), CefString(u"a/b"), CefString(std::u16string(u"a\0b", 3))})
        EXPECT_TRUE(Image::cacheFilePath(key, u"image/jpeg").empty()) << text(key);
}

TEST(ImageAspectTest, NamesAreExact)
{
    const struct {
        const char16_t* name;
        int mode;
    } cases[] = {{u"ignore", 0}, {u"keep", 1}, {u"expand", 2}, {u"artist", 3}, {u"Keep", 1}, {u"IGNORE", 1}, {u"", 1},
        {u"expand ", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(Image::aspectModeFromString(c.name), c.mode) << Foundation::toUtf8(c.name);
}

} // namespace

/*
 * Builds and reads the query parameters of image URLs and derives the cache keys stored under
 * them. A key is a text prefix plus the decimal form of a 32-bit hash that hashCombine computes
 * over UTF-16 units or bytes. addCacheKeyToUrl writes the key into a URL's query, and
 * parseQueryParams, queryParamsOfUrl and cacheKeyOfUrl read it back along with the sizing
 * parameters. Further helpers normalise image URLs (stripping size tags, moving the CDN host to
 * https) and map a key and MIME type to a file path and image format.
 */
#include "web/Image/UrlUtils.h"

#include <string>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include <QString>

#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefParser.h"
#include "platform/cef/CefValues.h"

namespace Kelvra {
namespace Image {

const char16_t* const cacheKeyParameter = u"kelvra-cache-key";
const char16_t* const widthParameter = u"kelvra-width";
const char16_t* const heightParameter = u"kelvra-height";
const char16_t* const aspectParameter = u"kelvra-aspect";
const char16_t* const blurParameter = u"kelvra-blur";

namespace {

const QString urlUtilsCategory = QStringLiteral("Image_UrlUtils");

std::uint32_t rotateLeft(std::uint32_t value, int bits)
{
    // bits must be 1–31, since a shift by 32 is undefined in C++; the only callers pass 15 and 13.
    return (value << bits) | (value >> (32 - bits));
}

Foundation::StringImpl decimal(std::uint32_t value)
{
    // Plain decimal with no padding or sign: 42 becomes "42" and 4294967295 becomes "4294967295".
    return Foundation::toWide(std::to_string(value));
}

void logUnparsable(const QString& function, const CefString& url)
{
    KELVRA_LOG_IN(function, Logging::ERROR, urlUtilsCategory, "unableToParseURL")
        .field(QStringLiteral("url"), QString::fromStdString(url.ToString()));
}

bool startsWith(const CefString& key, const char16_t* prefix)
{
    const Foundation::StringImpl& text = key;
    // A text shorter than the prefix compares unequal, so "alb" does not start with "alb_".
    return !text.empty() && text.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

std::vector<Foundation::StringImpl> splitAt(const Foundation::StringImpl& text, char16_t separator)
{
    std::vector<Foundation::StringImpl> pieces;
    // Adjacent separators yield empty pieces: "a&&b" splits into "a", "", "b".
    boost::algorithm::split(pieces, text, [separator](char16_t c) { return c == separator; });
    return pieces;
}

bool isNumericParameter(const Foundation::StringImpl& key)
{
    return key == heightParameter || key == widthParameter || key == blurParameter;
}

// The parts rebuilt as the canonical URL; the fragment goes, since image URLs never carry one. The URL
// as it was when the parts make none.
CefString rebuild(CefURLParts parts, const CefString& original)
{
    // CefCreateURL wants either a spec or the separate parts, not both, so clearing spec makes the
    // edited parts count.
    parts.spec.clear();
    parts.fragment.clear();
    CefString url;
    return CefCreateURL(parts, url) ? url : original;
}

const boost::regex& imageCdnPattern()
{
    // The dots of the domain name match any character, as the pattern always had it.
    static const boost::regex pattern(
        "http://(?:g-)?[a-z1-9]{3}\\.(" + Foundation::toUtf8(Deployment::imageCdnDomain()) + "[a-z.]+)");
    return pattern;
}

} // namespace

std::uint32_t hashCombine(std::uint32_t seed, std::uint32_t value)
{
    // Each value is scrambled by multiply, rotate and multiply, then xored into the seed, which is
    // rotated and multiplied. All of this is uint32_t arithmetic, so every overflow wraps modulo
    // 2^32 and the result is the same on every platform.
    value *= 0xcc9e2d51u;
    value = rotateLeft(value, 15);
    value *= 0x1b873593u;
    seed ^= value;
    seed = rotateLeft(seed, 13);
    return seed * 5u + 0xe6546b64u;
}

std::uint32_t keyHash(const Foundation::StringImpl& text)
{
    std::uint32_t hash = 0;
    // Each UTF-16 unit is one step, starting from 0, so the empty text hashes to 0.
    for (const char16_t unit : text)
        hash = hashCombine(hash, unit);
    return hash;
}

CefString addCacheKeyToUrl(const CefString& url, const CefString& key)
{
    CefURLParts parts;
    if (!CefParseURL(url, parts)) {
        logUnparsable(KELVRA_FUNCTION, url);
        return url;
    }
    const Foundation::StringImpl pair = Foundation::StringImpl(cacheKeyParameter) + u"=" + key.ToString16();
    parts.query = parts.query.empty() ? pair : parts.query.ToString16() + u"&" + pair;
    return rebuild(parts, url);
}

CefString generateCacheKey(const CefString& prefix, const CefString& url)
{
    CefURLParts parts;
    std::uint32_t hash = 0;
    if (CefParseURL(url, parts)) {
        hash = keyHash(parts.path);
    } else {
        logUnparsable(KELVRA_FUNCTION, url);
        hash = keyHash(url);
    }
    return prefix.ToString16() + decimal(hash);
}

CefString tempCacheKey(const CefString& url)
{
    return generateCacheKey(u"tmp_", url);
}

CefString albumCacheKey(std::uint32_t albumId)
{
    return u"alb_" + decimal(albumId);
}

CefString albumArtUrl(std::uint32_t albumId)
{
    // Every album uses the same base URL; only the cache key parameter tells albums apart.
    return addCacheKeyToUrl(u"https://image/album.jpg", albumCacheKey(albumId));
}

CefString stationCacheKey(const CefString& imageUrl, const CefString& stationKey)
{
    // Unlike generateCacheKey, this hashes the whole image URL, host and query included.
    return u"stn_" + stationKey.ToString16() + u"_" + decimal(keyHash(imageUrl));
}

std::uint32_t albumIdOfCacheKey(const CefString& key)
{
    if (!isAlbumCacheKey(key))
        return 0;
    // Skips the four characters of "alb_". A sign or any other non-digit makes the result 0.
    const Foundation::StringImpl digits = key.ToString16().substr(4);
    for (const char16_t c : digits) {
        if (c < u'0' || c > u'9')
            return 0;
    }
    // Album ids are unsigned 32-bit hashes: toInt reads that whole range, handing the upper half back as
    // negative numbers of the same bits.
    return static_cast<std::uint32_t>(Foundation::toInt(digits));
}

bool isAlbumCacheKey(const CefString& key)
{
    return startsWith(key, u"alb_");
}

bool isPlayAllCacheKey(const CefString& key)
{
    return startsWith(key, u"PlayAll");
}

bool isPlaylistImageCacheKey(const CefString& key)
{
    return startsWith(key, u"plt4s_") || startsWith(key, u"pltbnr_");
}

bool isTempCacheKey(const CefString& key)
{
    return startsWith(key, u"tmp_");
}

CefRefPtr<CefDictionaryValue> parseQueryParams(const CefURLParts& parts)
{
    // Always returns a dictionary, even an empty one, so callers can read from it without a null
    // check.
    CefRefPtr<CefDictionaryValue> params = CefDictionaryValue::Create();
    if (parts.query.empty())
        return params;
    for (const Foundation::StringImpl& piece : splitAt(parts.query, u'&')) {
        const std::vector<Foundation::StringImpl> keyAndValue = splitAt(piece, u'=');
        // A piece with two or more "=" (for example "a=b=c") splits into three or more parts and
        // is dropped. A bare "flag" becomes a null entry, and the empty pieces from "&&" are
        // skipped.
        if (keyAndValue.size() == 2) {
            const Foundation::StringImpl& key = keyAndValue[0];
            if (isNumericParameter(key))
                params->SetInt(key, Foundation::toInt(keyAndValue[1]));
            else
                params->SetString(key, keyAndValue[1]);
        } else if (keyAndValue.size() == 1 && !piece.empty()) {
            params->SetNull(piece);
        }
    }
    return params;
}

CefRefPtr<CefDictionaryValue> queryParamsOfUrl(const CefString& url)
{
    CefURLParts parts;
    // An unparsable URL gives an empty dictionary, so cacheKeyOfUrl returns an empty key for it.
    if (!CefParseURL(url, parts))
        return CefDictionaryValue::Create();
    return parseQueryParams(parts);
}

CefString cacheKeyOfUrl(const CefString& url)
{
    return queryParamsOfUrl(url)->GetString(cacheKeyParameter);
}

CefString stripImageServiceTags(const CefString& url)
{
    if (url.empty())
        return url;
    CefURLParts parts;
    if (!CefParseURL(url, parts)) {
        logUnparsable(KELVRA_FUNCTION, url);
        return url;
    }
    Foundation::StringImpl path = parts.path;
    // Take "/p/x._SL500_.png": the end mark "_." is at index 11 and the start mark "._" at index
    // 4. erase(4, 8) removes "._SL500_" and leaves "/p/x.png". When "._" is absent, ".*_" is tried
    // as the start mark.
    const std::size_t end = path.rfind(u"_.");
    std::size_t start = path.rfind(u"._");
    if (start == Foundation::StringImpl::npos)
        start = path.rfind(u".*_");
    // A last "_." before the start mark closes no tag: the path stays as it is.
    if (end != Foundation::StringImpl::npos && start != Foundation::StringImpl::npos && end > start)
        path.erase(start, end - start + 1);
    parts.path = path;
    return rebuild(parts, url);
}

CefString rewriteImageHostToHttps(const CefString& url)
{
    const Foundation::StringImpl& text = url;
    // A text shorter than eight units compares unequal and goes on to the pattern test.
    if (text.compare(0, 8, u"https://") == 0)
        return url;
    const std::string utf8 = url.ToString();
    if (!boost::regex_search(utf8, imageCdnPattern()))
        return url;
    const std::string replacement = "https://" + Foundation::toUtf8(Deployment::secureImageCdnHostPrefix()) + "$1";
    return CefString(boost::regex_replace(utf8, imageCdnPattern(), replacement));
}

CefString fileExtensionForMimeType(const CefString& mimeType)
{
    if (mimeType.empty())
        return u".jpg";
    std::vector<CefString> extensions;
    CefGetExtensionsForMimeType(mimeType, extensions);
    // "jpg" wins wherever it appears in the list, so a type listing "jpeg" first still maps to
    // ".jpg".
    for (const CefString& extension : extensions) {
        if (extension == CefString(u"jpg"))
            return u".jpg";
    }
    // A type CEF knows no extensions for falls back to ".jpg"; otherwise the first extension
    // listed is used.
    return extensions.empty() ? CefString(u".jpg") : CefString(u"." + extensions.front().ToString16());
}

std::string imageFormatForMimeType(const CefString& mimeType)
{
    // ASCII only: a locale's upper case can turn "gif" into a name that Qt does not know.
    std::string format = fileExtensionForMimeType(mimeType).ToString().substr(1);
    for (char& c : format) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return format;
}

Foundation::StringImpl cacheFilePath(const CefString& key, const CefString& mimeType)
{
    // Keys arrive in page URLs and messages: one that could leave the folder names no file.
    const Foundation::StringImpl& name = key;
    // The explicit length 2 keeps the NUL in the searched set; read as a plain C string, the
    // literal would stop before it.
    if (name.empty() || name.find_first_of(Foundation::StringImpl(u"/\0", 2)) != Foundation::StringImpl::npos)
        return {};
    Foundation::StringImpl folder = Storage::getArtworkCacheDirectory().toStdU16String();
    if (folder.empty())
        return {};
    // The separator is added only when missing, giving for example "/c/art/" + "alb_7" + ".jpg".
    if (folder.back() != u'/')
        folder += u'/';
    return folder + name + fileExtensionForMimeType(mimeType).ToString16();
}

int aspectModeFromString(const CefString& text)
{
    const Foundation::StringImpl& mode = text;
    if (mode == u"ignore")
        return 0;
    if (mode == u"expand")
        return 2;
    if (mode == u"artist")
        return 3;
    return 1;
}

} // namespace Image
} // namespace Kelvra

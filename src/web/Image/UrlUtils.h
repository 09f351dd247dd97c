// Image cache keys and the query parameters of image URLs. The page asks for every image by a URL that
// carries its cache key ("kelvra-cache-key") and how to fit it ("kelvra-width", "kelvra-height",
// "kelvra-aspect", "kelvra-blur"); the cache stores images under those keys, on disk across runs, so the
// key formulas (the hash included) are a stored format.
//
//   const CefString url = Kelvra::Image::addCacheKeyToUrl(imageUrl, Kelvra::Image::tempCacheKey(imageUrl));
//
// Free functions without state, callable from any thread; none throws.
#pragma once

#include <cstdint>
#include <string>

#include "native/Util/StringImpl.h"
#include "platform/cef/CefBase.h"
#include "platform/cef/CefString.h"

class CefDictionaryValue;
struct CefURLParts;

namespace Kelvra {
namespace Image {

extern const char16_t* const cacheKeyParameter; // "kelvra-cache-key"
extern const char16_t* const widthParameter; // "kelvra-width"
extern const char16_t* const heightParameter; // "kelvra-height"
extern const char16_t* const aspectParameter; // "kelvra-aspect"
extern const char16_t* const blurParameter; // "kelvra-blur"

// The 32-bit hash of the text's UTF-16 code units that keys carry in decimal, and its combining step,
// in explicit 32-bit arithmetic so that keys are the same on every platform.
std::uint32_t keyHash(const Foundation::StringImpl& text);
std::uint32_t hashCombine(std::uint32_t seed, std::uint32_t value);

CefString addCacheKeyToUrl(const CefString& url, const CefString& key);
// prefix + the hash of the URL's path (of the whole text when it does not parse).
CefString generateCacheKey(const CefString& prefix, const CefString& url);
CefString tempCacheKey(const CefString& url);
CefString albumCacheKey(std::uint32_t albumId);
CefString albumArtUrl(std::uint32_t albumId);
CefString stationCacheKey(const CefString& imageUrl, const CefString& stationKey);
// The album id of an "alb_" key over the whole unsigned 32-bit range; 0 for any other key.
std::uint32_t albumIdOfCacheKey(const CefString& key);

// Case-sensitive; an empty key has no prefix.
bool isAlbumCacheKey(const CefString& key);
bool isPlayAllCacheKey(const CefString& key);
bool isPlaylistImageCacheKey(const CefString& key);
bool isTempCacheKey(const CefString& key);

// Width, height and blur as integers (0 when not a number), other parameters as strings, a parameter
// without "=" as null; nothing is percent-decoded and a later parameter replaces an earlier one.
CefRefPtr<CefDictionaryValue> parseQueryParams(const CefURLParts& parts);
CefRefPtr<CefDictionaryValue> queryParamsOfUrl(const CefString& url);
CefString cacheKeyOfUrl(const CefString& url);

// Removes the size and format tags of the image service from the path: "/a/cover._T300_.jpg" becomes
// "/a/cover.jpg", so that every size of one image has one key.
CefString stripImageServiceTags(const CefString& url);
CefString rewriteImageHostToHttps(const CefString& url);

// ".jpg" for an empty or unknown type and for every type whose extensions include "jpg".
CefString fileExtensionForMimeType(const CefString& mimeType);
// The extension without its dot in ASCII upper case, the format name of Qt's image reader and writer.
std::string imageFormatForMimeType(const CefString& mimeType);
// The key's file in the artwork cache folder; empty for a key that could name another place (empty, or
// holding "/" or NUL), whose image then stays in memory only.
Foundation::StringImpl cacheFilePath(const CefString& key, const CefString& mimeType);

// 0 "ignore", 1 "keep" (also every other text), 2 "expand", 3 "artist"; case-sensitive.
int aspectModeFromString(const CefString& text);

} // namespace Image
} // namespace Kelvra

/*
 * Keeps, per cache key, one CacheEntry holding a source image and its processed variants, inside
 * an LRUCache whose keys are the UTF-8 form of the CefString keys. Every write follows the same
 * path: read the key's entry, change the source or one variant, recompute the entry's size from
 * its contents, then store the whole entry back. Variants sit in a map keyed by variantHash of the
 * request's query parameters, so a lookup with the same parameters finds the same slot. Slot 0 is
 * for parameters that ask for no processing.
 */
#include "web/Image/MemoryCache.h"

#include "native/Util/Strings.h"
#include "platform/cef/CefValues.h"
#include "web/Image/LRUCache.h"
#include "web/Image/UrlUtils.h"

namespace Kelvra {
namespace Image {

namespace {

std::uint32_t sizeOf(const ImageData& data)
{
    // Image bytes plus the length of the MIME type string: a 1000-byte image typed "image/jpeg"
    // counts as 1010.
    return static_cast<std::uint32_t>(data.byteCount() + data.mimeType.length());
}

std::string keyOf(const CefString& key)
{
    // The LRU map is keyed by std::string, so every method converts the CefString to UTF-8 first.
    return key.ToString();
}

std::uint32_t byteHash(const std::string& text)
{
    std::uint32_t hash = 0;
    for (const char c : text)
        hash = hashCombine(hash, static_cast<unsigned char>(c));
    return hash;
}

} // namespace

void MemoryCache::CacheEntry::updateSize()
{
    // The source is counted first and each variant is added on top, so the total matches the
    // entry's contents after any change.
    size = sizeOf(data);
    for (const auto& variant : variants)
        size += sizeOf(variant.second);
}

MemoryCache::MemoryCache(std::uint32_t capacity)
    : m_entries(std::make_unique<LRUCache<CacheEntry>>(capacity))
{
}

MemoryCache::~MemoryCache() = default;

std::uint32_t MemoryCache::variantHash(CefRefPtr<CefDictionaryValue> params)
{
    if (!params)
        return 0;
    const int width = params->GetInt(widthParameter);
    const int height = params->GetInt(heightParameter);
    const int blur = params->GetInt(blurParameter);
    const int aspect = aspectModeFromString(params->GetString(aspectParameter));
    // CEF reads a missing integer as 0 and a missing aspect as empty text, which
    // aspectModeFromString turns into 1, so a dictionary with none of the four parameters also
    // gets 0.
    if (width == 0 && height == 0 && blur == 0 && aspect == 1)
        return 0;
    // The cache key goes in first, then height, width, aspect and blur in a fixed order, so
    // 300×200 and 200×300 give different hashes.
    std::uint32_t hash = hashCombine(0, byteHash(params->GetString(cacheKeyParameter).ToString()));
    for (const int value : {height, width, aspect, blur})
        hash = hashCombine(hash, static_cast<std::uint32_t>(value));
    // 0 stands for the unprocessed image alone.
    return hash == 0 ? 1 : hash;
}

void MemoryCache::put(const CefString& key, const ImageData& data)
{
    CacheEntry entry = m_entries->get(keyOf(key));
    entry.data = data;
    // Variants were made from the previous source, so they are dropped together with it.
    entry.variants.clear();
    entry.updateSize();
    m_entries->put(keyOf(key), entry);
}

void MemoryCache::putVariant(const CefString& key, CefRefPtr<CefDictionaryValue> params, const ImageData& data)
{
    CacheEntry entry = m_entries->get(keyOf(key));
    // Null or no-processing parameters land in slot 0 of the variant map, apart from entry.data.
    entry.variants[variantHash(params)] = data;
    // The size is recomputed before the put, so the stored entry counts the new variant.
    entry.updateSize();
    m_entries->put(keyOf(key), entry);
}

bool MemoryCache::hasVariant(const CefString& key, CefRefPtr<CefDictionaryValue> params)
{
    if (!m_entries->contains(keyOf(key)))
        return false;
    const std::uint32_t hash = variantHash(params);
    return m_entries->get(keyOf(key)).variants.count(hash) > 0;
}

ImageData MemoryCache::getVariant(const CefString& key, CefRefPtr<CefDictionaryValue> params)
{
    const CacheEntry entry = m_entries->get(keyOf(key));
    const auto found = entry.variants.find(variantHash(params));
    return found == entry.variants.end() ? ImageData() : found->second;
}

ImageData MemoryCache::getData(const CefString& key)
{
    return m_entries->get(keyOf(key)).data;
}

bool MemoryCache::contains(const CefString& key)
{
    return m_entries->contains(keyOf(key));
}

bool MemoryCache::remove(const CefString& key)
{
    return m_entries->remove(keyOf(key));
}

void MemoryCache::clear()
{
    m_entries->clear();
}

std::uint32_t MemoryCache::totalSize()
{
    return m_entries->total();
}

} // namespace Image
} // namespace Kelvra

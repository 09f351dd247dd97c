// The memory tier of the image cache: per cache key the encoded source image and the variants made from
// it (scaled, cropped, blurred), bounded in bytes by evicting the keys used longest ago. Safe for
// concurrent use; each operation takes the tier's lock once per step, so an entry may go between a
// containment test and a read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefString.h"
#include "web/Image/ImageData.h"

class CefDictionaryValue;

namespace Kelvra {

template <typename Value> class LRUCache;

namespace Image {

class MemoryCache {
public:
    struct CacheEntry {
        // As the tier counts it: the bytes and the MIME type's UTF-16 units of the source and every variant.
        std::uint32_t size = 0;
        ImageData data;
        std::map<std::uint32_t, ImageData> variants;

        void updateSize();
    };

    explicit MemoryCache(std::uint32_t capacity);
    ~MemoryCache();
    MemoryCache(const MemoryCache&) = delete;
    MemoryCache& operator=(const MemoryCache&) = delete;

    // 0 for parameters that ask for no processing (width, height and blur 0, aspect "keep"); parameter
    // sets that ask for the same processing of the same key share one hash.
    static std::uint32_t variantHash(CefRefPtr<CefDictionaryValue> params);

    // Replaces the key's source image and drops its variants.
    void put(const CefString& key, const ImageData& data);
    // Adds or replaces one variant; an absent key gets an entry with an empty source image.
    void putVariant(const CefString& key, CefRefPtr<CefDictionaryValue> params, const ImageData& data);
    bool hasVariant(const CefString& key, CefRefPtr<CefDictionaryValue> params);
    // Empty when the key or the variant is absent.
    ImageData getVariant(const CefString& key, CefRefPtr<CefDictionaryValue> params);
    ImageData getData(const CefString& key);
    bool contains(const CefString& key);
    bool remove(const CefString& key);
    void clear();

    // The bytes the tier counts as held.
    std::uint32_t totalSize();

private:
    std::unique_ptr<LRUCache<CacheEntry>> m_entries;
};

} // namespace Image
} // namespace Kelvra

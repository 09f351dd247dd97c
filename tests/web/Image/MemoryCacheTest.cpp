/*
 * Covers LRUCache, which keeps values within a byte capacity by evicting the least recently used
 * entries, and MemoryCache, which stores a source image per key with processed variants keyed by a
 * hash of their processing parameters. Scripted steps run against a fresh LRUCache and compare the
 * keys held and the byte total. The MemoryCache tests fix which parameters change the hash, how
 * entries are sized, that eviction removes a key's source and variants together, and that the
 * total stays consistent under concurrent calls.
 */
#include "web/Image/MemoryCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/CefValues.h"
#include "web/Image/LRUCache.h"

namespace {

namespace Image = Kelvra::Image;

struct Sized {
    // The cases show the cache counting this field as the entry's size.
    std::uint32_t size = 0;
};

struct Step {
    enum Kind { Put, Get, Contains, Remove, Clear } kind;
    std::string key;
    // Read only by Put steps.
    std::uint32_t size = 0;
};

// Keys come back in candidate order, not by age, so each case lists its held keys alphabetically.
std::vector<std::string> heldKeys(Kelvra::LRUCache<Sized>& cache, const std::vector<std::string>& candidates)
{
    std::vector<std::string> held;
    for (const std::string& key : candidates) {
        if (cache.contains(key))
            held.push_back(key);
    }
    return held;
}

TEST(LRUCacheTest, EvictsTheEntriesPutLongestAgoWhileOverCapacity)
{
    const std::uint32_t capacity = 0x8000000;
    // Four quarters add up to the capacity exactly, so the first case fills the cache with no
    // spare byte.
    const std::uint32_t quarter = capacity / 4;
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> held;
        std::uint32_t total;
    } cases[] = {
        {"exactly the capacity stays",
            {{Step::Put, "a", quarter}, {Step::Put, "b", quarter}, {Step::Put, "c", quarter},
                {Step::Put, "d", quarter}},
            {"a", "b", "c", "d"}, capacity},
        {"one byte more evicts the oldest",
            {{Step::Put, "a", quarter}, {Step::Put, "b", quarter}, {Step::Put, "c", quarter}, {Step::Put, "d", quarter},
                {Step::Put, "e", 1}},
            {"b", "c", "d", "e"}, 3 * quarter + 1},
        {"a value above the capacity empties the cache", {{Step::Put, "a", quarter}, {Step::Put, "b", capacity + 1}},
            {}, 0},
        {"of two puts in one second the first goes first",
            {{Step::Put, "a", 3 * quarter}, {Step::Put, "b", quarter}, {Step::Put, "c", 1}}, {"b", "c"}, quarter + 1},
        {"a get refreshes its entry",
            {{Step::Put, "a", 2 * quarter}, {Step::Put, "b", 2 * quarter}, {Step::Get, "a"}, {Step::Put, "c", 1}},
            {"a", "c"}, 2 * quarter + 1},
        {"a containment test does not",
            {{Step::Put, "a", 2 * quarter}, {Step::Put, "b", 2 * quarter}, {Step::Contains, "a"}, {Step::Put, "c", 1}},
            {"b", "c"}, 2 * quarter + 1},
        {"replacing a value counts only the new size",
            {{Step::Put, "a", 3 * quarter}, {Step::Put, "a", quarter}, {Step::Put, "b", 3 * quarter}}, {"a", "b"},
            capacity},
        {"a removed entry no longer counts",
            {{Step::Put, "a", 3 * quarter}, {Step::Put, "b", quarter}, {Step::Remove, "a"},
                {Step::Put, "c", 3 * quarter}},
            {"b", "c"}, capacity},
        {"after clear nothing counts", {{Step::Put, "a", 3 * quarter}, {Step::Clear, ""}, {Step::Put, "b", capacity}},
            {"b"}, capacity},
        {"removing an absent key changes nothing", {{Step::Put, "a", 5}, {Step::Remove, "x"}}, {"a"}, 5},
    };
    // "x" is never put, so it only matters to the Remove case.
    const std::vector<std::string> keys{"a", "b", "c", "d", "e", "x"};
    // Each case starts empty; in the second, putting e raises the total to capacity + 1, so a, the
    // oldest, goes and 3 * quarter + 1 remains, while in the third b alone exceeds the capacity
    // and eviction empties the cache.
    for (const auto& c : cases) {
        Kelvra::LRUCache<Sized> cache(capacity);
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::Put:
                cache.put(step.key, Sized{step.size});
                break;
            case Step::Get:
                // Called only for its effect on recency; the returned value is dropped.
                cache.get(step.key);
                break;
            case Step::Contains:
                // Likewise called only for recency, which the cases show it leaves alone.
                cache.contains(step.key);
                break;
            case Step::Remove:
                cache.remove(step.key);
                break;
            case Step::Clear:
                cache.clear();
                break;
            }
        }
        EXPECT_EQ(heldKeys(cache, keys), c.held) << c.name;
        EXPECT_EQ(cache.total(), c.total) << c.name;
        // The count matching the held list shows no entry is kept outside the candidate keys.
        EXPECT_EQ(cache.count(), c.held.size()) << c.name;
    }
}

// A missing key yields a default value with size 0, and remove reports whether it removed
// anything, so the second remove returns false.
TEST(LRUCacheTest, GetAndRemoveAnswerForPresentAndAbsentKeys)
{
    Kelvra::LRUCache<Sized> cache(100);
    cache.put("a", Sized{7});
    EXPECT_EQ(cache.get("a").size, 7u);
    EXPECT_EQ(cache.get("missing").size, 0u);
    EXPECT_FALSE(cache.contains("missing"));
    EXPECT_TRUE(cache.remove("a"));
    EXPECT_FALSE(cache.remove("a"));
    EXPECT_EQ(cache.total(), 0u);
}

Image::ImageData imageOf(std::size_t byteCount, const char16_t* mimeType)
{
    Image::ImageData data;
    // Every byte is 7 and the vector is shared and const, so copies of the ImageData share it.
    data.bytes = std::make_shared<const Image::ImageData::Bytes>(byteCount, std::uint8_t{7});
    data.mimeType = CefString(mimeType);
    return data;
}

// Strings are set first, then integers; with both lists empty the dictionary is empty but not
// null.
CefRefPtr<CefDictionaryValue> params(std::initializer_list<std::pair<const char16_t*, CefString>> strings,
    std::initializer_list<std::pair<const char16_t*, int>> numbers = {})
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    for (const auto& entry : strings)
        dictionary->SetString(entry.first, entry.second);
    for (const auto& entry : numbers)
        dictionary->SetInt(entry.first, entry.second);
    return dictionary;
}

// The first group hashes to 0: null or empty, keep aspect in either letter case, a cache key alone
// and width 0 all mean no processing; keep with width 300 equals width 300 alone, and the others
// differ from it, from each other and from 0.
TEST(MemoryCacheTest, VariantHashTellsProcessingApart)
{
    const auto noProcessing = {CefRefPtr<CefDictionaryValue>(), params({}), params({{u"kelvra-aspect", u"keep"}}),
        params({{u"kelvra-aspect", u"Keep"}, {u"kelvra-cache-key", u"alb_1"}}), params({}, {{u"kelvra-width", 0}})};
    for (const auto& dictionary : noProcessing)
        EXPECT_EQ(Image::MemoryCache::variantHash(dictionary), 0u);

    const std::uint32_t width300 = Image::MemoryCache::variantHash(params({}, {{u"kelvra-width", 300}}));
    EXPECT_NE(width300, 0u);
    EXPECT_EQ(
        Image::MemoryCache::variantHash(params({{u"kelvra-aspect", u"keep"}}, {{u"kelvra-width", 300}})), width300);
    const std::vector<CefRefPtr<CefDictionaryValue>> others{
        params({{u"kelvra-aspect", u"ignore"}}, {{u"kelvra-width", 300}}),
        params({}, {{u"kelvra-height", 300}}),
        params({}, {{u"kelvra-width", 300}, {u"kelvra-blur", 4}}),
        params({{u"kelvra-cache-key", u"alb_1"}}, {{u"kelvra-width", 300}}),
        params({{u"kelvra-aspect", u"ignore"}}),
    };
    std::vector<std::uint32_t> hashes{width300};
    for (const auto& dictionary : others)
        hashes.push_back(Image::MemoryCache::variantHash(dictionary));
    std::sort(hashes.begin(), hashes.end());
    // After sorting, unique returns end only when no two hashes are equal.
    EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end());
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), 0u), 0);
}

TEST(MemoryCacheTest, SourceImagesAndVariants)
{
    Image::MemoryCache cache(0x8000000);
    const auto small = params({}, {{u"kelvra-width", 300}});
    const auto sameSmall = params({{u"kelvra-aspect", u"keep"}}, {{u"kelvra-width", 300}});
    const auto stretched = params({{u"kelvra-aspect", u"ignore"}}, {{u"kelvra-width", 300}});

    // A variant for a key without an entry makes one whose source image is empty.
    const Image::ImageData variant = imageOf(5, u"image/png");
    // The key had no entry, so this creates one with an empty source.
    cache.putVariant(u"k", small, variant);
    EXPECT_TRUE(cache.contains(u"k"));
    EXPECT_TRUE(cache.getData(u"k").empty());
    // sameSmall adds only keep to small, which hashes the same, so it finds the variant.
    EXPECT_TRUE(cache.hasVariant(u"k", sameSmall));
    EXPECT_FALSE(cache.hasVariant(u"k", stretched));
    EXPECT_EQ(cache.getVariant(u"k", sameSmall).bytes, variant.bytes) << "values leave sharing their bytes";
    EXPECT_TRUE(cache.getVariant(u"k", stretched).empty());
    EXPECT_TRUE(cache.getVariant(u"absent", small).empty());
    EXPECT_FALSE(cache.hasVariant(u"absent", small));

    // A new source image drops every variant.
    const Image::ImageData source = imageOf(10, u"image/jpeg");
    // A second variant is added first so the put has two to drop.
    cache.putVariant(u"k", stretched, variant);
    cache.put(u"k", source);
    EXPECT_EQ(cache.getData(u"k").bytes, source.bytes);
    EXPECT_FALSE(cache.hasVariant(u"k", small));
    EXPECT_FALSE(cache.hasVariant(u"k", stretched));
}

// An entry counts its byte length plus its mime type's length in UTF-16 units: "image/é" adds 7
// and "image/png" 9; replacing the width 300 variant swaps 5 + 9 for 1 + 9, an empty mime type
// adds 0, and removing k takes both its source and variant.
TEST(MemoryCacheTest, EntrySizesCountBytesAndMimeTypeUnits)
{
    Image::MemoryCache cache(0x8000000);
    // "é" is two bytes in UTF-8 but one UTF-16 unit.
    cache.put(u"k", imageOf(10, u"image/\u00e9"));
    EXPECT_EQ(cache.totalSize(), 10u + 7u);
    cache.putVariant(u"k", params({}, {{u"kelvra-width", 300}}), imageOf(5, u"image/png"));
    EXPECT_EQ(cache.totalSize(), 10u + 7u + 5u + 9u);
    cache.putVariant(u"k", params({}, {{u"kelvra-width", 300}}), imageOf(1, u"image/png"));
    EXPECT_EQ(cache.totalSize(), 10u + 7u + 1u + 9u);
    cache.put(u"other", imageOf(3, u""));
    EXPECT_EQ(cache.totalSize(), 10u + 7u + 1u + 9u + 3u);
    EXPECT_TRUE(cache.remove(u"k"));
    EXPECT_EQ(cache.totalSize(), 3u);
    cache.clear();
    EXPECT_EQ(cache.totalSize(), 0u);
    EXPECT_FALSE(cache.contains(u"other"));
}

// Each image counts 40 + 9 = 49 and the variant 20 + 9 = 29; 127 exceeds 100, and dropping "new"
// leaves 78, with "old" keeping its source and variant together.
TEST(MemoryCacheTest, ABoundedTierEvictsWholeEntries)
{
    Image::MemoryCache cache(100);
    cache.put(u"old", imageOf(40, u"image/png"));
    cache.put(u"new", imageOf(40, u"image/png"));
    cache.putVariant(u"old", params({}, {{u"kelvra-blur", 3}}), imageOf(20, u"image/png"));
    // The variant made "old" the newest and the total 49 + 49 + 29: "new" went.
    EXPECT_TRUE(cache.contains(u"old"));
    EXPECT_FALSE(cache.contains(u"new"));
    EXPECT_EQ(cache.totalSize(), 49u + 29u);
}

// Four threads run 400 rounds each over twelve keys, picking key (round * 7 + t * 3) % 12 and
// operation (round + t) % 5: two in five put sources, and the rest read, remove, or put and read a
// variant.
TEST(MemoryCacheTest, ConcurrentUseKeepsTheTotalInStepWithTheEntries)
{
    // Every key always holds the same source image and variant, so the total must equal what is present.
    const std::uint32_t capacity = 2000;
    Image::MemoryCache cache(capacity);
    const int keyCount = 12;
    auto keyOf = [](int i) { return CefString(u"key" + std::u16string(1, static_cast<char16_t>(u'a' + i))); };
    // Sources take 100 + 10 * i bytes; all twelve with their mime types come to 1860 + 108 = 1968
    // of the 2000 capacity, so variants force evictions during the run.
    auto sourceOf = [](int i) { return imageOf(100 + 10 * static_cast<std::size_t>(i), u"image/png"); };
    const auto variantParams = params({}, {{u"kelvra-width", 64}});
    const Image::ImageData variant = imageOf(50, u"image/png");

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 400; ++round) {
                const int i = (round * 7 + t * 3) % keyCount;
                switch ((round + t) % 5) {
                case 0:
                case 1:
                    cache.put(keyOf(i), sourceOf(i));
                    break;
                case 2:
                    cache.getData(keyOf(i));
                    cache.hasVariant(keyOf(i), variantParams);
                    break;
                case 3:
                    cache.remove(keyOf(i));
                    break;
                case 4:
                    cache.putVariant(keyOf(i), variantParams, variant);
                    cache.getVariant(keyOf(i), variantParams);
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::uint32_t expected = 0;
    for (int i = 0; i < keyCount; ++i) {
        if (!cache.getData(keyOf(i)).empty())
            expected += static_cast<std::uint32_t>(sourceOf(i).byteCount() + 9);
        if (cache.hasVariant(keyOf(i), variantParams))
            expected += static_cast<std::uint32_t>(variant.byteCount() + 9);
    }
    EXPECT_EQ(cache.totalSize(), expected);
    // Eviction also kept the total within capacity once all threads finished.
    EXPECT_LE(cache.totalSize(), capacity);
}

} // namespace

// The chains of sorters that order a list by its sort: the first sorter compares the key of the sort's
// field, and each tie goes to the next sorter. One set of sorter classes serves every kind of item a
// list holds: the library's playlists, albums, artists, tracks and playlist entries, catalog entries
// and, in the render process, JSON objects.
//
// Every chain is a strict weak ordering, so any sort algorithm stays inside the range: an item that
// lacks a JSON key the sorter reads sorts before every item that has it (as for flags and dates), and
// a JSON name is each item's own "sortName" when it has one, else the sort name of its name. Lists
// are sorted stably, so items equal under the whole chain keep their order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "bridge/JSONUtils.h"
#include "bridge/ListSorter.h"
#include "bridge/Sort.h"

class Album;
class Artist;
class Playlist;
class PlaylistTrack;
class Track;

namespace Kelvra {
namespace Ovalo {
struct ItemEntry;
}

namespace JS {

class Sorter {
public:
    using PlaylistPtr = boost::shared_ptr<Playlist>;
    using ItemEntryPtr = boost::shared_ptr<Ovalo::ItemEntry>;
    using ArtistPtr = boost::shared_ptr<Artist>;
    using AlbumPtr = boost::shared_ptr<Album>;
    using PlaylistTrackPtr = boost::shared_ptr<PlaylistTrack>;
    using TrackPtr = boost::shared_ptr<Track>;

    Sorter(bool ascending, boost::shared_ptr<Sorter> next)
        : ascending(ascending)
        , next(std::move(next))
    {
    }

    // Whether a comes before b in ascending order of this sorter's key, ties going to next. A kind the
    // sorter has no key for compares equal, without asking next.
    virtual bool less(const PlaylistPtr&, const PlaylistPtr&) const { return false; }
    virtual bool less(const ItemEntryPtr&, const ItemEntryPtr&) const { return false; }
    virtual bool less(const ArtistPtr&, const ArtistPtr&) const { return false; }
    virtual bool less(const AlbumPtr&, const AlbumPtr&) const { return false; }
    virtual bool less(const PlaylistTrackPtr&, const PlaylistTrackPtr&) const { return false; }
    virtual bool less(const TrackPtr&, const TrackPtr&) const { return false; }
    virtual bool less(const rapidjson::Value&, const rapidjson::Value&) const { return false; }

    // The ordering rule of a chain starting at sorter: its direction, and empty items after every item
    // in ascending order and before every item in descending order.
    template <class T>
    static bool compare(const boost::shared_ptr<Sorter>& sorter, const boost::shared_ptr<T>& a,
                        const boost::shared_ptr<T>& b)
    {
        if (!sorter)
            return false;
        if (a && b)
            return sorter->ascending ? sorter->less(a, b) : sorter->less(b, a);
        if (a)
            return sorter->ascending;
        if (b)
            return !sorter->ascending;
        return false;
    }
    static bool compare(const boost::shared_ptr<Sorter>& sorter, const rapidjson::Value& a, const rapidjson::Value& b)
    {
        return sorter && (sorter->ascending ? sorter->less(a, b) : sorter->less(b, a));
    }
    // JSON items held by pointer, as a list sorts them without moving the items themselves.
    static bool compare(const boost::shared_ptr<Sorter>& sorter, const rapidjson::Value* a, const rapidjson::Value* b)
    {
        return compare(sorter, *a, *b);
    }

    const bool ascending;
    const boost::shared_ptr<Sorter> next;

protected:
    // Sorters are owned through shared pointers made for their own class.
    ~Sorter() = default;

    // A descending sorter compares its items swapped; the next sorter gets them in their own order,
    // so that it keeps its own direction.
    template <class Item> bool tie(const Item& a, const Item& b) const
    {
        return ascending ? compare(next, a, b) : compare(next, b, a);
    }
    template <class Key, class Item> bool byKey(const Key& x, const Key& y, const Item& a, const Item& b) const
    {
        return x == y ? tie(a, b) : x < y;
    }
    // 0 means no date: an item without one comes first.
    template <class Item> bool byDate(std::int64_t x, std::int64_t y, const Item& a, const Item& b) const
    {
        if ((x == 0) != (y == 0))
            return x == 0;
        return byKey(x, y, a, b);
    }
    template <class Item> bool byFlag(bool x, bool y, const Item& a, const Item& b) const
    {
        return x == y ? tie(a, b) : (!x && y);
    }
    // Higher ranks come first.
    template <class Item> bool byRank(int x, int y, const Item& a, const Item& b) const
    {
        return x == y ? tie(a, b) : x > y;
    }
    // The class's track rule applied to the entries' tracks; an entry without a track comes last.
    template <class TrackRule>
    bool byEntryTrack(const PlaylistTrackPtr& a, const PlaylistTrackPtr& b, TrackRule rule) const;

    // JSON keys: an item lacking the key comes first; two lacking it compare equal.
    bool byJsonNumber(const char* key, const rapidjson::Value& a, const rapidjson::Value& b) const;
    bool byJsonFlag(const char* key, const rapidjson::Value& a, const rapidjson::Value& b) const;
    bool byJsonDate(const char* key, const rapidjson::Value& a, const rapidjson::Value& b) const;
    // The sort names of the named objects (the item itself when object is null).
    bool byJsonName(const char* object, const char* nameKey, const char* secondNameKey, const rapidjson::Value& a,
                    const rapidjson::Value& b) const;
};

// A sorter whose track key also orders playlist entries, through the entries' tracks: Derived
// provides trackRule(track x, track y, item a, item b), whose ties go to next with a and b.
template <class Derived> class TrackKeySorter : public Sorter {
public:
    using Sorter::less;
    using Sorter::Sorter;

    bool less(const TrackPtr& a, const TrackPtr& b) const override
    {
        return static_cast<const Derived*>(this)->trackRule(*a, *b, a, b);
    }
    // An entry without a track comes after every entry with one.
    bool less(const PlaylistTrackPtr& a, const PlaylistTrackPtr& b) const override;
};

#define KELVRA_TRACK_RULE                                                                                                  template <class Item> bool trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const

class AlbumSorter : public TrackKeySorter<AlbumSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class ArtistSorter : public TrackKeySorter<ArtistSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class NameSorter : public TrackKeySorter<NameSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const PlaylistPtr& a, const PlaylistPtr& b) const override;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const ArtistPtr& a, const ArtistPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class DiscSorter : public TrackKeySorter<DiscSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class TrackNumSorter : public TrackKeySorter<TrackNumSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class DurationSorter : public TrackKeySorter<DurationSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const PlaylistPtr& a, const PlaylistPtr& b) const override;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class TrackCountSorter : public Sorter {
public:
    using Sorter::less;
    using Sorter::Sorter;
    bool less(const PlaylistPtr& a, const PlaylistPtr& b) const override;
    bool less(const ArtistPtr& a, const ArtistPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class OriginalIndexSorter : public Sorter {
public:
    using Sorter::less;
    using Sorter::Sorter;
    bool less(const PlaylistTrackPtr& a, const PlaylistTrackPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class PopularitySorter : public Sorter {
public:
    using Sorter::less;
    using Sorter::Sorter;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class LyricsSorter : public TrackKeySorter<LyricsSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class OvaloSorter : public TrackKeySorter<OvaloSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const ArtistPtr& a, const ArtistPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

class ReleaseDateSorter : public TrackKeySorter<ReleaseDateSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

// Sorters with a track key and a JSON key only.
#define KELVRA_TRACK_AND_JSON_SORTER(Name)                                                                                 \
    class Name : public TrackKeySorter<Name> {                                                                         \
    public:                                                                                                            \
        using TrackKeySorter::TrackKeySorter;                                                                          \
        using TrackKeySorter::less;                                                                                    \
        KELVRA_TRACK_RULE;                                                                                             \
        bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;                                \
    }

KELVRA_TRACK_AND_JSON_SORTER(CreationDateSorter);
KELVRA_TRACK_AND_JSON_SORTER(DownloadDateSorter);
KELVRA_TRACK_AND_JSON_SORTER(UploadDateSorter);

class PurchaseDateSorter : public TrackKeySorter<PurchaseDateSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
    bool less(const ArtistPtr& a, const ArtistPtr& b) const override;
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override;
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override;
};

KELVRA_TRACK_AND_JSON_SORTER(DownloadEligibleSorter);
KELVRA_TRACK_AND_JSON_SORTER(UploadEligibleSorter);

#undef KELVRA_TRACK_AND_JSON_SORTER

// Track-only sorters: no JSON key.
class DownloadStatusSorter : public TrackKeySorter<DownloadStatusSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
};

class UploadStatusSorter : public TrackKeySorter<UploadStatusSorter> {
public:
    using TrackKeySorter::TrackKeySorter;
    using TrackKeySorter::less;
    KELVRA_TRACK_RULE;
};

#undef KELVRA_TRACK_RULE

extern template class TrackKeySorter<AlbumSorter>;
extern template class TrackKeySorter<ArtistSorter>;
extern template class TrackKeySorter<NameSorter>;
extern template class TrackKeySorter<DiscSorter>;
extern template class TrackKeySorter<TrackNumSorter>;
extern template class TrackKeySorter<DurationSorter>;
extern template class TrackKeySorter<LyricsSorter>;
extern template class TrackKeySorter<OvaloSorter>;
extern template class TrackKeySorter<ReleaseDateSorter>;
extern template class TrackKeySorter<CreationDateSorter>;
extern template class TrackKeySorter<DownloadDateSorter>;
extern template class TrackKeySorter<UploadDateSorter>;
extern template class TrackKeySorter<PurchaseDateSorter>;
extern template class TrackKeySorter<DownloadEligibleSorter>;
extern template class TrackKeySorter<UploadEligibleSorter>;
extern template class TrackKeySorter<DownloadStatusSorter>;
extern template class TrackKeySorter<UploadStatusSorter>;

// The chain for a sort of a list type; empty when the sort's field orders nothing.
boost::shared_ptr<Sorter> makeSortChain(const Sort& sort, std::int32_t listType);

// Sorts the range by the list's stored sort and returns that sort.
template <class Iterator> Sort makeSort(Iterator begin, Iterator end, std::int32_t listType, const CefString& subId)
{
    const Sort sort = ListSorter::instance().getSort(listType, subId);
    const boost::shared_ptr<Sorter> chain = makeSortChain(sort, listType);
    if (chain) {
        std::stable_sort(begin, end,
                         [&chain](const auto& a, const auto& b) { return Sorter::compare(chain, a, b); });
    }
    return sort;
}

} // namespace JS
} // namespace Kelvra

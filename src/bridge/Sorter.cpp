/*
 * Defines each sorter's comparison rules for every kind of item it handles: playlist tracks,
 * catalog entries, albums, artists, playlists and JSON objects from the page. Each rule reads one
 * key from both items and passes the keys, together with the items, to byKey, byFlag, byDate or
 * byRank. Rules for playlist tracks go through TrackKeySorter, which calls the derived sorter's
 * trackRule when both entries hold a track. Sort::createSorter builds a list type's default chain,
 * and makeSortChain puts the chosen field's sorters in front of it as their next sorter.
 */
#include "bridge/Sorter.h"

#include <QString>

#include "bridge/SortName.h"
#include "catalog/ItemEntry.h"
#include "features/Artist.h"
#include "features/Playlist.h"
#include "features/TransferStatus.h"
#include "library/Album.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"

namespace Kelvra {
namespace JS {

namespace {

// A catalog entry's number texts; not a number reads as 0, compared as unsigned.
std::uint32_t number(const Foundation::StringImpl& text)
{
    return static_cast<std::uint32_t>(Foundation::toInt(text));
}

QString jsonText(const rapidjson::Value* value)
{
    // A missing or non-string value reads as an empty text.
    return value && value->IsString() ? QString::fromUtf8(value->GetString(), static_cast<int>(value->GetStringLength()))
                                      : QString();
}

// The object's own sort name, else the sort name of its first name key that it has.
QString jsonSortName(const rapidjson::Value* object, const char* nameKey, const char* secondNameKey)
{
    // With no object the result is the sort name of an empty text. That is empty, because an empty
    // cleaned name falls back to its input.
    if (!object)
        return makeSortName(QString(), currentSortLocaleName());
    // A stored "sortName" is taken as it is and not cleaned again; if it is not a string it reads
    // as empty.
    if (const rapidjson::Value* sortName = findMember(*object, "sortName"))
        return jsonText(sortName);
    const rapidjson::Value* name = findMember(*object, nameKey);
    // The second key is tried only when the first is absent, not when the first is present but not
    // a string.
    if (!name && secondNameKey)
        name = findMember(*object, secondNameKey);
    // The locale is fetched and the name cleaned on every comparison, so items without a stored
    // sortName cost more each time they are compared.
    return makeSortName(jsonText(name), currentSortLocaleName());
}

bool hasAnyName(const rapidjson::Value* object)
{
    // Checks presence only, so a "name" of any type counts.
    return object && (findMember(*object, "sortName") || findMember(*object, "name") || findMember(*object, "title"));
}

} // namespace

// ---- key rules

template <class Derived>
bool TrackKeySorter<Derived>::less(const PlaylistTrackPtr& a, const PlaylistTrackPtr& b) const
{
    if (a->track && b->track)
        return static_cast<const Derived*>(this)->trackRule(*a->track, *b->track, a, b);
    // When exactly one entry holds a track, the result is true only if a holds it, so entries with
    // a track come before those without.
    if (a->track || b->track)
        return static_cast<bool>(a->track);
    // When neither entry holds a track, tie decides.
    return tie(a, b);
}

// Both lacking: equal, without a tie-break; one lacking: it comes first.
#define KELVRA_JSON_PRESENCE(x, y)                                                                                     \
    if (!(x) || !(y))                                                                                                  \
        return !(x) && (y);

// A member that is present but not a number counts as missing. Trace: if a lacks the key and b has
// 200, the result is true and a comes first; reversed it is false; with both lacking it is false
// both ways.
bool Sorter::byJsonNumber(const char* key, const rapidjson::Value& a, const rapidjson::Value& b) const
{
    const rapidjson::Value* x = findMember(a, key);
    const rapidjson::Value* y = findMember(b, key);
    x = x && x->IsNumber() ? x : nullptr;
    y = y && y->IsNumber() ? y : nullptr;
    KELVRA_JSON_PRESENCE(x, y)
    return byKey(x->GetDouble(), y->GetDouble(), a, b);
}

bool Sorter::byJsonFlag(const char* key, const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // Presence is checked on the member alone, whatever its type. Any value other than JSON true,
    // such as 1 or "true", reads as false.
    const rapidjson::Value* x = findMember(a, key);
    const rapidjson::Value* y = findMember(b, key);
    KELVRA_JSON_PRESENCE(x, y)
    return byFlag(x->IsTrue(), y->IsTrue(), a, b);
}

bool Sorter::byJsonDate(const char* key, const rapidjson::Value& a, const rapidjson::Value& b) const
{
    const rapidjson::Value* x = findMember(a, key);
    const rapidjson::Value* y = findMember(b, key);
    KELVRA_JSON_PRESENCE(x, y)
    const auto date = [](const rapidjson::Value* value) {
        // A value that is not a string is parsed as an empty text.
        return Foundation::Time::parseTime(value->IsString() ? std::string(value->GetString(), value->GetStringLength())
                                                             : std::string());
    };
    return byKey(date(x), date(y), a, b);
}

#undef KELVRA_JSON_PRESENCE

bool Sorter::byJsonName(const char* object, const char* nameKey, const char* secondNameKey, const rapidjson::Value& a,
                        const rapidjson::Value& b) const
{
    // A null object name compares members of the items themselves. Otherwise the named sub-object
    // is compared, and a missing sub-object gives an empty sort name through jsonSortName.
    const rapidjson::Value* x = object ? findMember(a, object) : &a;
    const rapidjson::Value* y = object ? findMember(b, object) : &b;
    return byKey(jsonSortName(x, nameKey, secondNameKey), jsonSortName(y, nameKey, secondNameKey), a, b);
}

// ---- the sorters

template <class Item> bool AlbumSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byKey(x.get_sortAlbumName(), y.get_sortAlbumName(), a, b);
}
bool AlbumSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    // Catalog entries compare by the album title text as stored, without makeSortName.
    return byKey(a->album.title, b->album.title, a, b);
}
bool AlbumSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byKey(a->sortName.get(), b->sortName.get(), a, b);
}
// An item without an album name comes first.
bool AlbumSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // An album object with none of sortName, name or title counts as missing, the same as having
    // no album. Two such items return false both ways and get no tie-break.
    const bool x = hasAnyName(findMember(a, "album"));
    const bool y = hasAnyName(findMember(b, "album"));
    if (!x || !y)
        return !x && y;
    // Inside the album object, "title" is read when "name" is absent.
    return byJsonName("album", "name", "title", a, b);
}

template <class Item> bool ArtistSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byKey(x.get_sortArtistName(), y.get_sortArtistName(), a, b);
}
bool ArtistSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    return byKey(a->artist.name, b->artist.name, a, b);
}
bool ArtistSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    // Under ArtistSorter, albums compare by their album-artist sort name.
    return byKey(a->sortAlbumArtistName.get(), b->sortAlbumArtistName.get(), a, b);
}
bool ArtistSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // Only "name" is read inside the artist object; there is no second key.
    return byJsonName("artist", "name", nullptr, a, b);
}

template <class Item> bool NameSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byKey(x.get_sortTitle(), y.get_sortTitle(), a, b);
}
bool NameSorter::less(const PlaylistPtr& a, const PlaylistPtr& b) const
{
    // Playlists compare by get_title as returned, without makeSortName.
    return byKey(a->get_title(), b->get_title(), a, b);
}
bool NameSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    return byKey(a->title, b->title, a, b);
}
bool NameSorter::less(const ArtistPtr& a, const ArtistPtr& b) const
{
    return byKey(a->sortName, b->sortName, a, b);
}
bool NameSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byKey(a->sortName.get(), b->sortName.get(), a, b);
}
bool NameSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // Compares the item's own "sortName", else its "name"; unlike albums, "title" is never tried.
    return byJsonName(nullptr, "name", nullptr, a, b);
}

template <class Item> bool DiscSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byKey(x.get_discNumber(), y.get_discNumber(), a, b);
}
bool DiscSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    // Catalog disc numbers are texts, read through number.
    return byKey(number(a->discNum), number(b->discNum), a, b);
}
bool DiscSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonNumber("discNumber", a, b);
}

template <class Item> bool TrackNumSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byKey(x.get_trackNum(), y.get_trackNum(), a, b);
}
bool TrackNumSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    return byKey(number(a->trackNum), number(b->trackNum), a, b);
}
bool TrackNumSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonNumber("trackNumber", a, b);
}

template <class Item> bool DurationSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byKey(x.get_duration(), y.get_duration(), a, b);
}
bool DurationSorter::less(const PlaylistPtr& a, const PlaylistPtr& b) const
{
    // Playlists compare by total seconds and albums by getDuration, each with its own unit source.
    return byKey(a->get_durationSeconds(), b->get_durationSeconds(), a, b);
}
bool DurationSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    return byKey(number(a->duration), number(b->duration), a, b);
}
bool DurationSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byKey(a->getDuration(), b->getDuration(), a, b);
}
bool DurationSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonNumber("duration", a, b);
}

bool TrackCountSorter::less(const PlaylistPtr& a, const PlaylistPtr& b) const
{
    return byKey(a->get_totalTrackCount(), b->get_totalTrackCount(), a, b);
}
bool TrackCountSorter::less(const ArtistPtr& a, const ArtistPtr& b) const
{
    return byKey(a->numberOfTracks, b->numberOfTracks, a, b);
}
bool TrackCountSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byKey(a->trackCount.get(), b->trackCount.get(), a, b);
}
bool TrackCountSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // byJsonNumber reads every value as a double, so 3 and 3.0 compare equal.
    return byJsonNumber("numberOfTracks", a, b);
}

bool OriginalIndexSorter::less(const PlaylistTrackPtr& a, const PlaylistTrackPtr& b) const
{
    // Playlist tracks compare by their stored index whether or not they hold a track, because this
    // rule does not go through TrackKeySorter.
    return byKey(a->index, b->index, a, b);
}
bool OriginalIndexSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonNumber("originalIndex", a, b);
}

bool PopularitySorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    return byKey(a->popularity, b->popularity, a, b);
}
bool PopularitySorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonNumber("popularity", a, b);
}

template <class Item> bool LyricsSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byFlag(x.get_hasLyrics(), y.get_hasLyrics(), a, b);
}
bool LyricsSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    // Catalog lyric flags are texts, read through isTrueString.
    return byFlag(isTrueString(a->hasLyrics), isTrueString(b->hasLyrics), a, b);
}
bool LyricsSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // The JSON key is "hasLyrics", not the field's text "lyrics".
    return byJsonFlag("hasLyrics", a, b);
}

template <class Item> bool OvaloSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    // Library tracks and albums compare the Ovalo status with byKey, while JSON items compare
    // "isOvalo" as a flag.
    return byKey(x.get_ovaloStatus(), y.get_ovaloStatus(), a, b);
}
bool OvaloSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    return byKey(a->isOvalo, b->isOvalo, a, b);
}
bool OvaloSorter::less(const ArtistPtr& a, const ArtistPtr& b) const
{
    return byKey(a->isOvalo, b->isOvalo, a, b);
}
bool OvaloSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byKey(a->ovaloStatus.get(), b->ovaloStatus.get(), a, b);
}
bool OvaloSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonFlag("isOvalo", a, b);
}

template <class Item>
bool ReleaseDateSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byDate(x.get_sortableAlbumReleaseDate(), y.get_sortableAlbumReleaseDate(), a, b);
}
bool ReleaseDateSorter::less(const ItemEntryPtr& a, const ItemEntryPtr& b) const
{
    // Catalog release dates are compared as numbers parsed from text, not with byDate.
    return byKey(number(a->originalReleaseDate), number(b->originalReleaseDate), a, b);
}
bool ReleaseDateSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byDate(a->sortableReleaseDate.get(), b->sortableReleaseDate.get(), a, b);
}
bool ReleaseDateSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonDate("releaseDate", a, b);
}

template <class Item>
bool CreationDateSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byDate(x.get_sortableCreationDate(), y.get_sortableCreationDate(), a, b);
}
bool CreationDateSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonDate("creationDate", a, b);
}

template <class Item>
bool DownloadDateSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byDate(x.get_sortableDownloadDate(), y.get_sortableDownloadDate(), a, b);
}
bool DownloadDateSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonDate("downloadDate", a, b);
}

template <class Item>
bool UploadDateSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byDate(x.get_sortableUploadDate(), y.get_sortableUploadDate(), a, b);
}
bool UploadDateSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonDate("uploadDate", a, b);
}

template <class Item>
bool PurchaseDateSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byDate(x.get_sortablePurchaseDate(), y.get_sortablePurchaseDate(), a, b);
}
bool PurchaseDateSorter::less(const ArtistPtr& a, const ArtistPtr& b) const
{
    return byDate(a->purchaseDate, b->purchaseDate, a, b);
}
bool PurchaseDateSorter::less(const AlbumPtr& a, const AlbumPtr& b) const
{
    return byDate(a->purchaseDate.get(), b->purchaseDate.get(), a, b);
}
bool PurchaseDateSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // The JSON key is "purchaseDate", the alias that fieldFromName accepts, not the field text
    // "datePurchased".
    return byJsonDate("purchaseDate", a, b);
}

template <class Item>
bool DownloadEligibleSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byFlag(x.isDownloadEligible(), y.isDownloadEligible(), a, b);
}
bool DownloadEligibleSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    // The JSON keys carry an "is" prefix that the Field texts do not.
    return byJsonFlag("isDownloadEligible", a, b);
}

template <class Item>
bool UploadEligibleSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byFlag(x.isUploadEligible(), y.isUploadEligible(), a, b);
}
bool UploadEligibleSorter::less(const rapidjson::Value& a, const rapidjson::Value& b) const
{
    return byJsonFlag("isUploadEligible", a, b);
}

template <class Item>
bool DownloadStatusSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    // Statuses compare by the rank each status function gives, not by their raw values, so the
    // order of the groups is set in those functions.
    return byRank(Network::downloadStatusSortRank(x.get_downloadStatus()),
                  Network::downloadStatusSortRank(y.get_downloadStatus()), a, b);
}

template <class Item>
bool UploadStatusSorter::trackRule(const Track& x, const Track& y, const Item& a, const Item& b) const
{
    return byRank(Upload::uploadStatusSortGroup(x.get_uploadStatus()),
                  Upload::uploadStatusSortGroup(y.get_uploadStatus()), a, b);
}

// trackRule and less are defined in this file, so each TrackKeySorter used elsewhere must be
// instantiated here. Sorters without a trackRule, such as TrackCountSorter, are not listed.
template class TrackKeySorter<AlbumSorter>;
template class TrackKeySorter<ArtistSorter>;
template class TrackKeySorter<NameSorter>;
template class TrackKeySorter<DiscSorter>;
template class TrackKeySorter<TrackNumSorter>;
template class TrackKeySorter<DurationSorter>;
template class TrackKeySorter<LyricsSorter>;
template class TrackKeySorter<OvaloSorter>;
template class TrackKeySorter<ReleaseDateSorter>;
template class TrackKeySorter<CreationDateSorter>;
template class TrackKeySorter<DownloadDateSorter>;
template class TrackKeySorter<UploadDateSorter>;
template class TrackKeySorter<PurchaseDateSorter>;
template class TrackKeySorter<DownloadEligibleSorter>;
template class TrackKeySorter<UploadEligibleSorter>;
template class TrackKeySorter<DownloadStatusSorter>;
template class TrackKeySorter<UploadStatusSorter>;

// ---- chains

namespace {

// Leaving next null ends the chain.
template <class T> boost::shared_ptr<Sorter> sorter(bool ascending, boost::shared_ptr<Sorter> next = nullptr)
{
    return boost::make_shared<T>(ascending, std::move(next));
}

} // namespace

// Every link here is ascending; a chosen direction comes in only through makeSortChain.
boost::shared_ptr<Sorter> Sort::createSorter(std::int32_t listType)
{
    switch (listType) {
    case ALBUM:
    case ALBUM_OVALO:
        return sorter<DiscSorter>(true, sorter<TrackNumSorter>(true));
    case ARTIST_LIBRARY:
        return sorter<AlbumSorter>(true, sorter<DiscSorter>(true, sorter<TrackNumSorter>(true)));
    case PLAYLIST:
        return sorter<OriginalIndexSorter>(true);
    case SEE_ALL:
        // SEE_ALL has no chain, so makeSortChain's tail is null for it.
        return nullptr;
    case DOWNLOAD_LIST:
        return sorter<DownloadDateSorter>(true, sorter<NameSorter>(true));
    case PURCHASE_LIST:
        return sorter<PurchaseDateSorter>(true, sorter<NameSorter>(true));
    case UPLOAD_LIST:
        return sorter<UploadDateSorter>(true, sorter<NameSorter>(true));
    case ADD_LIST:
        return sorter<CreationDateSorter>(true, sorter<NameSorter>(true));
    default:
        return sorter<NameSorter>(true);
    }
}

boost::shared_ptr<Sorter> makeSortChain(const Sort& sort, std::int32_t listType)
{
    // The chosen direction applies to the chosen field and to its own follow-ups, while the list
    // type's tail stays ascending. Trace: album descending on ARTIST_LIBRARY gives Album, Disc and
    // TrackNum descending, then Album, Disc and TrackNum ascending.
    const bool d = sort.ascending;
    // Wrapped in a lambda so the default chain is built only in the branches that use it.
    const auto tail = [listType] { return Sort::createSorter(listType); };
    switch (sort.field) {
    case Sort::trackNumber:
        // No disc sorter comes first here, so on an ALBUM list track 1 of disc 1 and track 1 of
        // disc 2 end up next to each other.
        return sorter<TrackNumSorter>(d, tail());
    case Sort::discNumber:
        return sorter<DiscSorter>(d, sorter<TrackNumSorter>(d, tail()));
    case Sort::originalIndex:
        return sorter<OriginalIndexSorter>(d, tail());
    case Sort::album:
        return sorter<AlbumSorter>(d, sorter<DiscSorter>(d, sorter<TrackNumSorter>(d, tail())));
    case Sort::title:
        return sorter<NameSorter>(d, tail());
    case Sort::artist:
        return sorter<ArtistSorter>(
            d, sorter<AlbumSorter>(d, sorter<DiscSorter>(d, sorter<TrackNumSorter>(d, tail()))));
    case Sort::downloadDate:
        // Download and upload dates replace the tail with a fixed chain: the status in the chosen
        // direction, then date and eligibility ascending, then name descending.
        return sorter<DownloadStatusSorter>(
            d, sorter<DownloadDateSorter>(true, sorter<DownloadEligibleSorter>(true, sorter<NameSorter>(false))));
    case Sort::releaseDate:
        return sorter<ReleaseDateSorter>(d, tail());
    case Sort::numberOfTracks:
        return sorter<TrackCountSorter>(d, tail());
    case Sort::lyrics:
        return sorter<LyricsSorter>(d, tail());
    case Sort::isOvalo:
        return sorter<OvaloSorter>(d, tail());
    case Sort::duration:
        return sorter<DurationSorter>(d, tail());
    case Sort::popularity:
        return sorter<PopularitySorter>(d, tail());
    case Sort::creationDate:
        return sorter<CreationDateSorter>(d, tail());
    case Sort::uploadDate:
        return sorter<UploadStatusSorter>(
            d, sorter<UploadDateSorter>(true, sorter<UploadEligibleSorter>(true, sorter<NameSorter>(false))));
    case Sort::datePurchased:
        return sorter<PurchaseDateSorter>(d, tail());
    // downloadEligible, uploadEligible, none and out-of-range fields give no sorter at all, not
    // even the tail.
    default:
        return nullptr;
    }
}

} // namespace JS
} // namespace Kelvra

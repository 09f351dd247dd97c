/*
 * Builds the topic strings for library changes and answers the access checks. Keyed topics join a
 * fixed prefix, the kind name and the key with dots. The catalog-item topics and the fixed topics
 * carry no kind. The access checks ask CustomerInfo for the account flags on every call, and
 * nothing is cached here.
 */
#include "library/LibraryTopics.h"

#include "services/CustomerInfo.h"

namespace Kelvra {

namespace {

std::string keyedTopic(const char* prefix, std::int32_t kind, const std::string& key)
{
    // For example, prefix "Album.", kind Update and key "42" give "Album.Update.42".
    return prefix + libraryUpdateTypeName(kind) + "." + key;
}

} // namespace

std::string libraryUpdateTypeName(std::int32_t kind)
{
    static const char* const names[] = {"Add", "Remove", "Update", "InProgress", "ConfigUpdate"};
    // The range check keeps Any (5), negative values and larger values from indexing past the five
    // names; all of them give "*".
    return kind >= Add && kind <= ConfigUpdate ? names[kind] : "*";
}

std::string makeTrackTopic(std::int32_t kind, const std::string& key) { return keyedTopic("Track.", kind, key); }
std::string makeAlbumTopic(std::int32_t kind, const std::string& key) { return keyedTopic("Album.", kind, key); }
std::string makeArtistTopic(std::int32_t kind, const std::string& key) { return keyedTopic("Artist.", kind, key); }

std::string makeAlbumGenreTopic(std::int32_t kind, const std::string& key)
{
    return keyedTopic("AlbumGenre.", kind, key);
}

std::string genreTopic(std::int32_t kind, const std::string& key) { return keyedTopic("Genre.", kind, key); }

std::string makePlaylistTopic(std::int32_t kind, const std::string& key)
{
    return keyedTopic("Playlist.", kind, key);
}

std::string makeOvaloTrackTopic(std::int32_t kind, const std::string& key)
{
    return keyedTopic("OvaloTrack.", kind, key);
}

std::string servicePlaylistTopic(std::int32_t kind) { return "Service.Playlist." + libraryUpdateTypeName(kind); }

std::string makeCatalogItemAddedTopic(const std::string& catalogId) { return "CatalogItemAdded." + catalogId; }
std::string makeCatalogItemAddingTopic(const std::string& catalogId) { return "CatalogItemAdding." + catalogId; }

std::string makeCatalogItemCancelAddingTopic(const std::string& catalogId)
{
    return "CatalogItemCancelAdding." + catalogId;
}

std::string makeCatalogItemRemovedTopic(const std::string& catalogId) { return "CatalogItemRemoved." + catalogId; }

const std::string& makeSearchIndexUpdateTopic()
{
    // Built once on the first call, and the returned reference stays valid for the rest of the
    // program.
    static const std::string topic = "Search.Index.Update";
    return topic;
}

const std::string& metadataEditUpdateTopic()
{
    static const std::string topic = "Metadata.Edit.Update";
    return topic;
}

const std::string& libraryReSyncTopic()
{
    static const std::string topic = "Library.ReSync";
    return topic;
}

const std::string& mediaRemoveTrackTopic()
{
    static const std::string topic = "Media.RemoveTrack";
    return topic;
}

bool canAccessByStatus(const std::string& ovaloStatus, const std::string& subscriptionStatus)
{
    // A track with neither status is in no catalog and can always be played. Otherwise,
    // subscription playback access admits a SUBSCRIPTION track and an Ovalo account admits an
    // OVALO track. Any other status text is refused.
    if (ovaloStatus.empty() && subscriptionStatus.empty())
        return true;
    if (isSubscriptionStatus(subscriptionStatus) && CustomerInfo::getSubscriptionPlaybackAccess())
        return true;
    return isOvaloStatus(ovaloStatus) && CustomerInfo::getOvaloAccount();
}

// Content flagged for both catalogs passes if either account fits, and content flagged for neither
// always passes. For example, ovalo true, subscription false and no Ovalo account: the first test
// fails, the second is skipped, and the last gives false.
bool canAccessContent(bool ovaloContent, bool subscriptionContent)
{
    if (ovaloContent && CustomerInfo::getOvaloAccount())
        return true;
    if (subscriptionContent && CustomerInfo::getSubscriptionAccount())
        return true;
    return !ovaloContent && !subscriptionContent;
}

bool isSubscriptionStatus(const std::string& status) { return status == "SUBSCRIPTION"; }
bool isOvaloStatus(const std::string& status) { return status == "OVALO"; }
bool hasOvaloAccount() { return CustomerInfo::getOvaloAccount(); }

} // namespace Kelvra

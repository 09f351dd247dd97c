// The topics under which library changes are published, and the rules that decide whether the
// signed-in customer may play an item. Subscribers use the kind Any and the key "*" for every change.
#pragma once

#include <cstdint>
#include <string>

namespace Kelvra {

enum LibraryUpdateType : std::int32_t {
    Add = 0,
    Remove = 1,
    Update = 2,
    InProgress = 3,
    ConfigUpdate = 4,
    Any = 5,
};

// "Add" ... "ConfigUpdate"; "*" for Any and every value outside them.
std::string libraryUpdateTypeName(std::int32_t kind);

// "<Prefix>.<kind>.<key>"; nothing is escaped.
std::string makeTrackTopic(std::int32_t kind, const std::string& key);
std::string makeAlbumTopic(std::int32_t kind, const std::string& key);
std::string makeArtistTopic(std::int32_t kind, const std::string& key);
std::string makeAlbumGenreTopic(std::int32_t kind, const std::string& key);
std::string genreTopic(std::int32_t kind, const std::string& key);
std::string makePlaylistTopic(std::int32_t kind, const std::string& key);
std::string makeOvaloTrackTopic(std::int32_t kind, const std::string& key);
// "Service.Playlist.<kind>", no key.
std::string servicePlaylistTopic(std::int32_t kind);
std::string makeCatalogItemAddedTopic(const std::string& catalogId);
std::string makeCatalogItemAddingTopic(const std::string& catalogId);
std::string makeCatalogItemCancelAddingTopic(const std::string& catalogId);
std::string makeCatalogItemRemovedTopic(const std::string& catalogId);
const std::string& makeSearchIndexUpdateTopic();
const std::string& metadataEditUpdateTopic();
const std::string& libraryReSyncTopic();
const std::string& mediaRemoveTrackTopic();

// A track by its catalog status texts: in neither catalog, or in one the customer may play.
bool canAccessByStatus(const std::string& ovaloStatus, const std::string& subscriptionStatus);
// A playlist, artist or catalog item by its content flags.
bool canAccessContent(bool ovaloContent, bool subscriptionContent);
bool isSubscriptionStatus(const std::string& status);
bool isOvaloStatus(const std::string& status);
bool hasOvaloAccount();

} // namespace Kelvra

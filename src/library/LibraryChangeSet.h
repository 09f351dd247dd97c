// The albums, artists or playlists one library operation added, changed or removed, collected while it
// runs and published once at its end, so a batch announces each item once.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>

#include "library/LibraryTopics.h"

namespace Kelvra {

inline std::string changeKeyText(std::uint32_t albumId) { return std::to_string(albumId); }
inline const std::string& changeKeyText(const std::string& key) { return key; }

// Key: the album id, the sort album-artist name or the playlist id.
template <typename Key> struct LibraryChangeSet {
    using TopicBuilder = boost::function<std::string(std::int32_t, const std::string&)>;
    using Publish = boost::function<void(const std::string&, const std::vector<boost::any>&)>;

    explicit LibraryChangeSet(TopicBuilder builder)
        : topicBuilder(std::move(builder))
    {
    }

    // Adds, then the updates that are neither added nor removed, then removals, then the catalog ids as
    // updates; each with its key as the one argument.
    void publishChanges(const Publish& publish) const
    {
        for (const Key& key : added)
            publishOne(publish, Add, changeKeyText(key));
        for (const Key& key : updated) {
            if (!added.count(key) && !removed.count(key))
                publishOne(publish, Update, changeKeyText(key));
        }
        for (const Key& key : removed)
            publishOne(publish, Remove, changeKeyText(key));
        for (const std::string& catalogId : catalogIds)
            publishOne(publish, Update, catalogId);
    }

    std::set<Key> added;
    std::set<Key> updated;
    std::set<Key> removed;
    std::set<std::string> catalogIds;
    TopicBuilder topicBuilder;

private:
    void publishOne(const Publish& publish, std::int32_t kind, const std::string& key) const
    {
        publish(topicBuilder(kind, key), {key});
    }
};

} // namespace Kelvra

// The property store of one library item (a track or a playlist): its id and an ordered map from key to
// a value of one of twelve kinds. It is the persisted form of the item, one record per item under the
// key prefix and the id. The store has no lock: its owner serialises access under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/serialization/access.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include "features/TransferStatus.h"
#include "library/ParentalControlsEntry.h"

class ValueStorage;

class MetadataContainer {
public:
    // Kind 5 of the record: an unsigned value of an older writer. It is read back as kind 6 and never
    // held in memory or written.
    struct LegacyUnsigned {
        std::uint32_t value = 0;
        bool operator==(const LegacyUnsigned& other) const { return value == other.value; }
    };
    using PairList = std::vector<std::pair<std::string, std::string>>;
    using TextSet = std::set<std::string>;
    // The position of a type is its kind index in the record.
    using Value = boost::variant<std::string, bool, short, unsigned short, std::int32_t, LegacyUnsigned,
                                 std::uint32_t, PairList, std::int64_t, TextSet, Kelvra::Upload::UploadStatus,
                                 Kelvra::Ovalo::ParentalControlsEntry>;
    // Looked up by text of any form without building a key string first.
    using Values = std::map<std::string, Value, std::less<>>;

    static constexpr const char* trackPrefix = "track.";
    static constexpr const char* playlistPrefix = "playlist.";
    static constexpr std::uint32_t currentVersion = 2;

    // Not persisted: no storage.
    MetadataContainer(const std::string& id, const char* keyPrefix);
    // Loads the stored record at once.
    MetadataContainer(const std::string& id, const boost::shared_ptr<ValueStorage>& storage, const char* keyPrefix);
    // Reads the given bytes of its record, just read from the storage by a scan, instead of loading it.
    MetadataContainer(const std::string& id, const boost::shared_ptr<ValueStorage>& storage, const char* keyPrefix,
                      const char* record, std::size_t recordSize);

    std::string storageKey() const;
    const std::string& getId() const { return m_id; }
    // Re-keys the store: the next save writes the record under the new id.
    void setId(const std::string& id) { m_id = id; }
    // The class version of the record last read, or 2 after a save or before either.
    std::uint32_t getVersion() const { return m_version; }
    const Values& values() const { return m_values; }
    bool hasStorage() const { return static_cast<bool>(m_storage); }

    // A missing record leaves the store as it was; a damaged one keeps what was read before the damage.
    void load();
    void save();
    // Keeps the storage and saves at once.
    void setStorage(const boost::shared_ptr<ValueStorage>& storage);
    // Deletes the record; the values in memory stay. False without storage.
    bool purge();

    // Replaces a value of another kind.
    void setValue(const std::string& key, const Value& value);
    bool hasValue(const std::string& key) const;
    // The value under the key, or null.
    const Value* findValue(const char* key) const;
    // Throws std::runtime_error for an absent key.
    const Value& getValue(const std::string& key) const;
    // These throw as getValue does, and boost::bad_get for a value of another kind.
    std::string getStringValue(const std::string& key) const;
    bool getBoolValue(const std::string& key) const;
    std::uint32_t getUIntValue(const std::string& key) const;
    void setStringValue(const std::string& key, const std::string& value);
    void setBoolValue(const std::string& key, bool value);
    void setUIntValue(const std::string& key, std::uint32_t value);

    // The record's body; defined where the records are read and written.
    template <class Archive> void save(Archive& archive, unsigned int version) const;
    template <class Archive> void load(Archive& archive, unsigned int version);
    template <class Archive> void serialize(Archive& archive, unsigned int version);

private:
    std::string m_id;
    Values m_values;
    std::uint32_t m_version = currentVersion;
    const char* m_keyPrefix;
    boost::shared_ptr<ValueStorage> m_storage;
};

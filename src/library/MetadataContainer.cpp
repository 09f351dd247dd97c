/*
 * Implements the property store. Values live in the map, and load, save and purge reach the
 * storage under the key prefix joined with the id. Without storage, each storage call does nothing
 * or answers false, so the container lives only in memory. The typed getters take one kind out of
 * the variant and throw when the key or the kind does not match.
 */
#include "library/MetadataContainer.h"

#include <stdexcept>

#include "library/MetadataContainerArchive.h"
#include "library/RecordArchive.h"
#include "storage/ValueStorage.h"

MetadataContainer::MetadataContainer(const std::string& id, const char* keyPrefix)
    : m_id(id)
    , m_keyPrefix(keyPrefix)
{
}

MetadataContainer::MetadataContainer(const std::string& id, const boost::shared_ptr<ValueStorage>& storage,
                                     const char* keyPrefix)
    : m_id(id)
    , m_keyPrefix(keyPrefix)
    , m_storage(storage)
{
    load();
}

MetadataContainer::MetadataContainer(const std::string& id, const boost::shared_ptr<ValueStorage>& storage,
                                     const char* keyPrefix, const char* record, std::size_t recordSize)
    : m_id(id)
    , m_keyPrefix(keyPrefix)
    , m_storage(storage)
{
    // The given bytes are read directly and load is not called, so the storage is not read a
    // second time.
    Kelvra::Records::readBytes(record, recordSize, *this);
}

// For example, prefix "track." and id "123" give "track.123".
std::string MetadataContainer::storageKey() const { return std::string(m_keyPrefix) + m_id; }

void MetadataContainer::load()
{
    if (m_storage)
        Kelvra::Records::read(*m_storage, storageKey(), *this);
}

void MetadataContainer::save()
{
    if (!m_storage)
        return;
    // The record is stamped with the current layout before it is written, so getVersion answers 2
    // afterwards even when an older record was read.
    m_version = currentVersion;
    Kelvra::Records::write(*m_storage, storageKey(), *this);
}

void MetadataContainer::setStorage(const boost::shared_ptr<ValueStorage>& storage)
{
    m_storage = storage;
    save();
}

bool MetadataContainer::purge() { return m_storage && m_storage->purge(storageKey()); }

void MetadataContainer::setValue(const std::string& key, const Value& value) { m_values[key] = value; }

bool MetadataContainer::hasValue(const std::string& key) const { return m_values.count(key) != 0; }

const MetadataContainer::Value* MetadataContainer::findValue(const char* key) const
{
    const auto found = m_values.find(key);
    // The transparent comparator lets find take the char pointer without building a std::string.
    return found == m_values.end() ? nullptr : &found->second;
}

const MetadataContainer::Value& MetadataContainer::getValue(const std::string& key) const
{
    const auto found = m_values.find(key);
    if (found == m_values.end())
        throw std::runtime_error("Unable to find a value for the key requested");
    return found->second;
}

std::string MetadataContainer::getStringValue(const std::string& key) const
{
    return boost::get<std::string>(getValue(key));
}

bool MetadataContainer::getBoolValue(const std::string& key) const { return boost::get<bool>(getValue(key)); }

std::uint32_t MetadataContainer::getUIntValue(const std::string& key) const
{
    const Value& value = getValue(key);
    // A LegacyUnsigned value answers with its number. Any other kind that is not uint32 makes the
    // second get throw boost::bad_get.
    if (const LegacyUnsigned* legacy = boost::get<LegacyUnsigned>(&value))
        return legacy->value;
    return boost::get<std::uint32_t>(value);
}

void MetadataContainer::setStringValue(const std::string& key, const std::string& value) { setValue(key, value); }
void MetadataContainer::setBoolValue(const std::string& key, bool value) { setValue(key, value); }
void MetadataContainer::setUIntValue(const std::string& key, std::uint32_t value) { setValue(key, value); }

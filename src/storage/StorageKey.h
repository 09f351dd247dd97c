// The key of one stored item ("scope.component.type.id") and an item: a key with its data bytes.
#pragma once

#include <string>
#include <vector>

namespace Kelvra {

class StorageKey {
public:
    // Throws std::runtime_error when a part is empty.
    StorageKey(const std::string& scope, const std::string& component, const std::string& type, const std::string& id);
    explicit StorageKey(const std::string& text)
        : m_text(text)
    {
    }

    const std::string& text() const { return m_text; }
    bool operator==(const StorageKey& other) const { return m_text == other.m_text; }

private:
    std::string m_text;
};

class StorageItem : public StorageKey {
public:
    explicit StorageItem(const StorageKey& key)
        : StorageKey(key)
    {
    }
    StorageItem(const StorageKey& key, const std::vector<char>& data)
        : StorageKey(key)
        , m_data(data)
    {
    }

    const StorageKey& key() const { return *this; }
    const std::vector<char>& data() const { return m_data; }
    std::vector<char>& data() { return m_data; }

    // Defined in StorageItemArchive.h: the object as a binary archive, and back.
    template <typename T> void saveObject(const T& object);
    template <typename T> void loadObject(T& object) const;

private:
    std::vector<char> m_data;
};

} // namespace Kelvra

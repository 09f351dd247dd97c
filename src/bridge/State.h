// The event-driven JSON reading model: a parsed document is walked event by event into a stack of
// reader states, each of which fills part of a record. Everything no state asks for is skipped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace JS {

class State {
public:
    virtual ~State() = default;

    virtual bool key(const char*, std::size_t, bool) { return true; }
    virtual bool string(const char*, std::size_t, bool) { return true; }
    virtual bool boolean(bool) { return true; }
    virtual bool integer(std::int32_t) { return true; }
    virtual bool unsignedInteger(std::uint32_t) { return true; }
    virtual bool integer64(std::int64_t) { return true; }
    virtual bool unsignedInteger64(std::uint64_t) { return true; }
    virtual bool real(double) { return true; }
    // The state for a nested container; an empty pointer stops the walk.
    virtual std::shared_ptr<State> startObject() { return createIgnoringState(); }
    virtual std::shared_ptr<State> startArray() { return createIgnoringState(); }
    virtual bool endObject(std::size_t) { return true; }
    virtual bool endArray(std::size_t) { return true; }

    static std::shared_ptr<State> createIgnoringState() { return std::make_shared<State>(); }
};

// The UTF-8 text as UTF-16 in text's own storage; invalid sequences are skipped.
void assignJsonUtf8(Foundation::StringImpl& text, const char* utf8, std::size_t length);

// The double as Boost's lexical_cast writes it (printf's "%.17g") in text's own storage.
void assignJsonDouble(Foundation::StringImpl& text, double value);

// ASCII bytes as units in text's own storage (assigning from 8-bit iterators would build a temporary
// string first).
inline void assignAscii(Foundation::StringImpl& text, const char* begin, const char* end)
{
    text.resize(static_cast<std::size_t>(end - begin));
    std::copy(begin, end, text.begin());
}

// The number's decimal digits in text's own storage.
template <typename Number> void assignDecimal(Foundation::StringImpl& text, Number value)
{
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    assignAscii(text, digits, end);
}

// The listed keys of a state and their fields, in registration order; found without allocating.
class JsonKeyTable {
public:
    // key: a literal, which the table refers to rather than copies (every state lists its keys anew).
    void add(const char* key, std::size_t length, Foundation::StringImpl* field);
    // The field of the first registration of key, or null.
    Foundation::StringImpl* find(const Foundation::StringImpl& key) const
    {
        for (const Entry& entry : m_entries) {
            if (entry.matches(key, m_wideKeys))
                return entry.field;
        }
        return nullptr;
    }

private:
    // An ASCII key is compared unit by unit with its literal; any other key is kept converted.
    struct Entry {
        bool matches(const Foundation::StringImpl& key, const std::vector<Foundation::StringImpl>& wideKeys) const
        {
            if (wideKey >= 0)
                return wideKeys[static_cast<std::size_t>(wideKey)] == key;
            if (key.size() != length)
                return false;
            for (std::size_t i = 0; i < length; ++i) {
                if (key[i] != static_cast<unsigned char>(utf8[i]))
                    return false;
            }
            return true;
        }

        const char* utf8;
        std::size_t length;
        // The key's place among the converted keys, or -1 for an ASCII key.
        std::ptrdiff_t wideKey;
        Foundation::StringImpl* field;
    };
    std::vector<Entry> m_entries;
    std::vector<Foundation::StringImpl> m_wideKeys;
};

template <typename T> class BaseState : public State {
public:
    explicit BaseState(T* target)
        : m_target(target)
    {
    }

protected:
    T* m_target;
};

template <typename T> class ObjectState : public BaseState<T> {
public:
    using BaseState<T>::BaseState;

    bool key(const char* text, std::size_t length, bool) override
    {
        // Converted in the key's own storage: after the first keys, no allocation.
        assignJsonUtf8(m_currentKey, text, length);
        return true;
    }

protected:
    static Foundation::StringImpl utf8ToWide(const char* text, std::size_t length);

    Foundation::StringImpl m_currentKey;
};

// Scalars under listed keys are stored as text in the listed string fields.
template <typename T> class StringMapState : public ObjectState<T> {
public:
    using ObjectState<T>::ObjectState;

    // The first registration of a key stays. The key is a literal.
    template <std::size_t size> void addKey(const char (&key)[size], Foundation::StringImpl* field)
    {
        m_keys.add(key, size - 1, field);
    }

    // Values are converted only for a listed key, straight into its field.
    bool string(const char* text, std::size_t length, bool) override
    {
        if (Foundation::StringImpl* field = currentField())
            assignJsonUtf8(*field, text, length);
        return true;
    }
    bool boolean(bool value) override { return store(value ? u"true" : u"false"); }
    bool integer(std::int32_t value) override { return storeDecimal(value); }
    bool unsignedInteger(std::uint32_t value) override { return storeDecimal(value); }
    bool integer64(std::int64_t value) override { return storeDecimal(value); }
    bool unsignedInteger64(std::uint64_t value) override { return storeDecimal(value); }
    bool real(double value) override
    {
        if (Foundation::StringImpl* field = currentField())
            assignJsonDouble(*field, value);
        return true;
    }

private:
    Foundation::StringImpl* currentField() const { return m_keys.find(ObjectState<T>::m_currentKey); }

    bool store(const char16_t* text)
    {
        if (Foundation::StringImpl* field = currentField())
            *field = text;
        return true;
    }

    template <typename Number> bool storeDecimal(Number value)
    {
        if (Foundation::StringImpl* field = currentField())
            assignDecimal(*field, value);
        return true;
    }

    JsonKeyTable m_keys;
};

// An array whose object elements become elements of the target list.
template <typename List> class ArrayState : public BaseState<List> {
public:
    using Element = typename List::value_type;
    using BaseState<List>::BaseState;

    bool key(const char*, std::size_t, bool) override { return false; }

    std::shared_ptr<State> startObject() override
    {
        BaseState<List>::m_target->emplace_back();
        return elementState(&BaseState<List>::m_target->back());
    }

protected:
    // The state that fills one new element.
    virtual std::shared_ptr<State> elementState(Element* element) = 0;
};

// An array of strings.
class KeyArrayState : public ArrayState<std::vector<Foundation::StringImpl>> {
public:
    using ArrayState::ArrayState;

    bool string(const char* text, std::size_t length, bool) override;
    std::shared_ptr<State> startObject() override { return createIgnoringState(); }

protected:
    std::shared_ptr<State> elementState(Foundation::StringImpl*) override { return createIgnoringState(); }
};

Foundation::StringImpl jsonUtf8ToWide(const char* text, std::size_t length);

template <typename T> Foundation::StringImpl ObjectState<T>::utf8ToWide(const char* text, std::size_t length)
{
    return jsonUtf8ToWide(text, length);
}

} // namespace JS
} // namespace Kelvra

// The event-driven JSON reading model: a parsed document is walked event by event into a stack of
// reader states, each of which fills part of a record. Everything no state asks for is skipped.
#pragma once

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

// The number's decimal digits in text's own storage.
template <typename Number> void assignDecimal(Foundation::StringImpl& text, Number value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.assign(digits, end);
}

// The listed keys of a state and their fields, in registration order; found without allocating.
class JsonKeyTable {
public:
    void add(const std::string& key, Foundation::StringImpl* field);
    // The field of the first registration of key, or null.
    Foundation::StringImpl* find(const Foundation::StringImpl& key) const
    {
        for (const Entry& entry : m_entries) {
            if (entry.matches(key))
                return entry.field;
        }
        return nullptr;
    }

private:
    // An ASCII key is kept as it came (short keys need no allocation) and compared unit by unit;
    // any other key is kept converted.
    struct Entry {
        bool matches(const Foundation::StringImpl& key) const
        {
            if (!ascii)
                return wide == key;
            if (key.size() != utf8.size())
                return false;
            for (std::size_t i = 0; i < key.size(); ++i) {
                if (key[i] != static_cast<unsigned char>(utf8[i]))
                    return false;
            }
            return true;
        }

        std::string utf8;
        Foundation::StringImpl wide;
        bool ascii;
        Foundation::StringImpl* field;
    };
    std::vector<Entry> m_entries;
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

    // The first registration of a key stays.
    void addKey(const std::string& key, Foundation::StringImpl* field) { m_keys.add(key, field); }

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
            *field = doubleText(value);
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

    static Foundation::StringImpl doubleText(double value);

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
Foundation::StringImpl jsonDoubleText(double value);

template <typename T> Foundation::StringImpl ObjectState<T>::utf8ToWide(const char* text, std::size_t length)
{
    return jsonUtf8ToWide(text, length);
}

template <typename T> Foundation::StringImpl StringMapState<T>::doubleText(double value)
{
    return jsonDoubleText(value);
}

} // namespace JS
} // namespace Kelvra

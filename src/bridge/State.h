// The event-driven JSON reading model: a parsed document is walked event by event into a stack of
// reader states, each of which fills part of a record. Everything no state asks for is skipped.
#pragma once

#include <cstddef>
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
        m_currentKey = utf8ToWide(text, length);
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
    void addKey(const std::string& key, Foundation::StringImpl* field)
    {
        m_keys.emplace(ObjectState<T>::utf8ToWide(key.data(), key.size()), field);
    }

    bool string(const char* text, std::size_t length, bool) override
    {
        return store(ObjectState<T>::utf8ToWide(text, length));
    }
    bool boolean(bool value) override { return store(value ? u"true" : u"false"); }
    bool integer(std::int32_t value) override { return store(decimal(std::to_string(value))); }
    bool unsignedInteger(std::uint32_t value) override { return store(decimal(std::to_string(value))); }
    bool integer64(std::int64_t value) override { return store(decimal(std::to_string(value))); }
    bool unsignedInteger64(std::uint64_t value) override { return store(decimal(std::to_string(value))); }
    bool real(double value) override { return store(doubleText(value)); }

private:
    bool store(const Foundation::StringImpl& text)
    {
        const auto found = m_keys.find(ObjectState<T>::m_currentKey);
        if (found != m_keys.end())
            *found->second = text;
        return true;
    }

    static Foundation::StringImpl decimal(const std::string& digits) { return {digits.begin(), digits.end()}; }
    static Foundation::StringImpl doubleText(double value);

    std::map<Foundation::StringImpl, Foundation::StringImpl*> m_keys;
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

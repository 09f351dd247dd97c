// The walker of the JSON reading model and its entry point. Include only where a document is read.
#pragma once

#include <memory>
#include <vector>

#include <rapidjson/document.h>

#include "bridge/State.h"

namespace Kelvra {
namespace JS {

// Receives rapidjson's events and passes each to the innermost open state.
class StateHandler {
public:
    using RootFactory = std::function<std::shared_ptr<State>()>;

    explicit StateHandler(RootFactory makeRoot)
        : m_makeRoot(std::move(makeRoot))
    {
    }

    bool Null() { return true; }
    bool Bool(bool value) { return top() && top()->boolean(value); }
    bool Int(int value) { return top() && top()->integer(value); }
    bool Uint(unsigned value) { return top() && top()->unsignedInteger(value); }
    bool Int64(std::int64_t value) { return top() && top()->integer64(value); }
    bool Uint64(std::uint64_t value) { return top() && top()->unsignedInteger64(value); }
    bool Double(double value) { return top() && top()->real(value); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return top() && top()->string(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy)
    {
        return top() && top()->key(text, length, copy);
    }
    bool StartObject() { return push(top() ? top()->startObject() : m_makeRoot()); }
    bool StartArray() { return push(top() ? top()->startArray() : m_makeRoot()); }
    bool EndObject(rapidjson::SizeType count)
    {
        return pop([count](State& s) { return s.endObject(count); });
    }
    bool EndArray(rapidjson::SizeType count)
    {
        return pop([count](State& s) { return s.endArray(count); });
    }

private:
    State* top() const { return m_stack.empty() ? nullptr : m_stack.back().get(); }

    bool push(std::shared_ptr<State> state)
    {
        if (!state)
            return false;
        m_stack.push_back(std::move(state));
        return true;
    }

    template <typename End> bool pop(End end)
    {
        if (m_stack.empty())
            return false;
        const std::shared_ptr<State> state = std::move(m_stack.back());
        m_stack.pop_back();
        return end(*state);
    }

    RootFactory m_makeRoot;
    std::vector<std::shared_ptr<State>> m_stack;
};

// Walks the parsed value into the target through the root state type R (constructed with a T*).
template <typename R, typename T> bool parseInto(const rapidjson::Value& value, T& target)
{
    StateHandler handler([&target] { return std::make_shared<R>(&target); });
    return value.Accept(handler);
}

} // namespace JS
} // namespace Kelvra

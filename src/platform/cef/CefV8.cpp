/*
 * Models script contexts and values in plain C++ for the renderer thread. A context is pushed onto
 * a per-thread stack by Enter, and objects, arrays, dates and functions can only be created while
 * a valid context is current; each one registers its data weakly with that context's shared state.
 * Primitive values carry their payload inline and have no object data. Named properties live in an
 * insertion-ordered vector with a key-to-position map, while arrays keep canonical index keys in a
 * separate element vector. Destroying or releasing a context marks its state invalid and clears
 * every live object's data, so those values stop being valid and cycles through handlers,
 * accessors or user data are broken.
 */
#include "platform/cef/CefV8.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/cef/CefTask.h"

// Shared by the context and by the data of every object created in it, so the flag can still be
// read after the context itself is gone.
struct CefV8Context::State {
    // Read without the lock by IsValid; it only ever goes from true to false.
    std::atomic<bool> valid{true};
    std::mutex lock;
    // Weak so that registration does not keep object data alive; expired entries are pruned in
    // registerObject.
    std::vector<std::weak_ptr<CefV8Value::ObjectData>> objects;
};

// Named outside the unnamed namespace: the objects' data, which has linkage, holds these.
struct CefV8Property {
    CefString key;
    CefRefPtr<CefV8Value> value;
    // When true, value stays null and reads and writes go to the owning object's accessor.
    bool viaAccessor = false;
    // Bit set of READONLY, DONTENUM and DONTDELETE checked by SetValue, GetKeys and DeleteValue.
    int attributes = V8_PROPERTY_ATTRIBUTE_NONE;
};

namespace {

using Property = CefV8Property;

bool onRenderThread()
{
    return CefCurrentlyOn(TID_RENDERER);
}

// Canonical array indices ("0", "17", never "017") are listed before other keys, as the engine does.
bool arrayIndexOf(const CefString& key, std::uint32_t& index)
{
    const std::u16string& text = key.ToString16();
    // Ten digits is the most an accepted index can have, which also keeps the 64-bit accumulation
    // from overflowing. A leading zero on a multi-digit key such as "017" makes it a named key.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == u'0'))
        return false;
    std::uint64_t value = 0;
    for (const char16_t unit : text) {
        if (unit < u'0' || unit > u'9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(unit - u'0');
    }
    // 4294967295 itself is rejected, so the largest index is 4294967294 and the key "4294967295"
    // stays a named property.
    if (value >= 0xFFFFFFFFull)
        return false;
    index = static_cast<std::uint32_t>(value);
    return true;
}

bool isIntegral(double value)
{
    // NaN and the infinities are excluded, so IsInt and IsUInt answer false for them.
    return std::isfinite(value) && std::trunc(value) == value;
}

// Per-thread stack of entered contexts with the current one at the back. Each entry holds a strong
// reference while it is entered.
thread_local std::vector<CefRefPtr<CefV8Context>> t_enteredContexts;

// A handler's exception text is thrown as an Error object; the engine reports it with this prefix.
CefRefPtr<CefV8Exception> thrownError(const CefString& text)
{
    CefV8Exception::Details details;
    // Only the message is filled in; for example, the text "bad" becomes "Uncaught Error: bad".
    details.message = CefString("Uncaught Error: " + text.ToString());
    return new CefV8Exception(details);
}

} // namespace

struct CefV8Value::ObjectData {
    // Keeps the context's state alive so IsValid can check the flag even after the context object
    // has been destroyed.
    std::shared_ptr<CefV8Context::State> context;
    // Set only by CreateObject, so arrays, dates and functions report false from IsUserCreated.
    bool userCreated = false;
    CefRefPtr<CefV8Accessor> accessor;
    std::vector<Property> properties;
    // Maps key text to its position in properties and must be kept in step with that vector on
    // every add and erase.
    std::unordered_map<std::u16string, std::size_t> index;
    std::vector<CefRefPtr<CefV8Value>> elements; // arrays; null marks a hole
    CefString functionName;
    CefRefPtr<CefV8Handler> handler;
    CefRefPtr<CefBaseRefCounted> userData;
    CefRefPtr<CefV8Exception> exception;

    Property* find(const CefString& key)
    {
        const auto found = index.find(key.ToString16());
        // The pointer points into properties and is invalidated by a later add or erase.
        return found == index.end() ? nullptr : &properties[found->second];
    }

    void erase(const CefString& key)
    {
        const auto found = index.find(key.ToString16());
        if (found == index.end())
            return;
        properties.erase(properties.begin() + static_cast<std::ptrdiff_t>(found->second));
        // Erasing shifts the later entries down, so the whole map is rebuilt. With keys a, b, c,
        // erasing b moves c from position 2 to 1.
        index.clear();
        for (std::size_t position = 0; position < properties.size(); ++position)
            index[properties[position].key.ToString16()] = position;
    }

    void add(Property property)
    {
        // The position is taken before the push, so it equals the new entry's slot. Callers look
        // the key up first; add itself does not replace an existing entry.
        index[property.key.ToString16()] = properties.size();
        properties.push_back(std::move(property));
    }

    // Drops everything the object refers to; what is released may refer back to it.
    void clear()
    {
        // Members are moved into locals so that whatever they release is destroyed only at the end
        // of the function, after the fields below are already reset; code reached from those
        // destructors then sees an emptied object.
        auto oldAccessor = std::move(accessor);
        auto oldProperties = std::move(properties);
        auto oldElements = std::move(elements);
        auto oldHandler = std::move(handler);
        auto oldUserData = std::move(userData);
        auto oldException = std::move(exception);
        // Moved-from containers are left in an unspecified state, so each field is reset
        // explicitly.
        accessor = nullptr;
        properties.clear();
        index.clear();
        elements.clear();
        handler = nullptr;
        userData = nullptr;
        exception = nullptr;
    }
};

namespace {

void invalidate(const std::shared_ptr<CefV8Context::State>& state)
{
    std::vector<std::shared_ptr<CefV8Value::ObjectData>> live;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // The exchange lets only the first call do the work, so a release followed by the
        // context's destructor clears the objects just once.
        if (!state->valid.exchange(false))
            return;
        for (const auto& weak : state->objects) {
            // Locking the weak pointers keeps each object's data alive until it has been cleared
            // below.
            if (auto object = weak.lock())
                live.push_back(std::move(object));
        }
        state->objects.clear();
    }
    // Clearing runs after the lock is dropped, so destructors it triggers do not run while this
    // non-recursive lock is held.
    for (const auto& object : live)
        object->clear();
}

std::shared_ptr<CefV8Value::ObjectData> registerObject(const std::shared_ptr<CefV8Context::State>& state)
{
    auto object = std::make_shared<CefV8Value::ObjectData>();
    object->context = state;
    std::lock_guard<std::mutex> guard(state->lock);
    auto& objects = state->objects;
    // Pruning happens only when a vector of 64 or more entries is full, which is just before it
    // would grow. For example, at 64 entries with capacity 64, expired entries are removed first,
    // and the push grows the vector only if none had expired.
    if (objects.size() >= 64 && objects.size() == objects.capacity()) {
        objects.erase(std::remove_if(objects.begin(), objects.end(), [](const auto& weak) { return weak.expired(); }),
                      objects.end());
    }
    objects.push_back(object);
    return object;
}

} // namespace

// ---- stack traces ---------------------------------------------------------------------------------

CefV8StackTrace::CefV8StackTrace(std::vector<CefV8StackFrame::Details> frames)
{
    for (auto& frame : frames)
        m_frames.push_back(new CefV8StackFrame(std::move(frame)));
}

CefRefPtr<CefV8StackFrame> CefV8StackTrace::GetFrame(int index) const
{
    // Out-of-range indices, including negative ones, answer null.
    if (index < 0 || index >= GetFrameCount())
        return nullptr;
    return m_frames[static_cast<std::size_t>(index)];
}

// ---- contexts -------------------------------------------------------------------------------------

struct CefStandInContexts {
    static CefRefPtr<CefV8Context> create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
    {
        CefRefPtr<CefV8Context> context = new CefV8Context(browser, frame, std::make_shared<CefV8Context::State>());
        // The context must be current for CreateObject to register the global object with it; Exit
        // pops it again right after.
        context->Enter();
        context->m_global = CefV8Value::CreateObject(nullptr);
        context->Exit();
        return context;
    }
};

CefV8Context::CefV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, std::shared_ptr<State> state)
    : m_browser(browser)
    , m_frame(frame)
    , m_state(std::move(state))
{
}

CefV8Context::~CefV8Context()
{
    // Harmless after releaseV8Context, because invalidate does nothing once the flag is already
    // false.
    invalidate(m_state);
}

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext()
{
    return t_enteredContexts.empty() ? nullptr : t_enteredContexts.back();
}

CefRefPtr<CefV8Context> CefV8Context::GetEnteredContext()
{
    // Always the same context as GetCurrentContext.
    return GetCurrentContext();
}

bool CefV8Context::InContext()
{
    return !t_enteredContexts.empty();
}

bool CefV8Context::IsValid() const
{
    // Off the renderer thread even a live context reports invalid.
    return onRenderThread() && m_state->valid.load();
}

bool CefV8Context::Enter()
{
    if (!IsValid())
        return false;
    // Nesting is allowed, and the same context may be on the stack more than once.
    t_enteredContexts.push_back(this);
    return true;
}

bool CefV8Context::Exit()
{
    // Only the innermost context can be exited; an out-of-order Exit returns false and leaves the
    // stack unchanged.
    if (t_enteredContexts.empty() || t_enteredContexts.back().get() != this)
        return false;
    t_enteredContexts.pop_back();
    return true;
}

namespace CefStandIn {

CefRefPtr<CefV8Context> createV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
{
    if (!onRenderThread())
        return nullptr;
    return CefStandInContexts::create(browser, frame);
}

void releaseV8Context(CefRefPtr<CefV8Context> context)
{
    if (!context)
        return;
    // Invalidates without destroying: the context object stays usable as a handle, but it and its
    // objects report invalid. Null is ignored.
    invalidate(context->state());
}

} // namespace CefStandIn

// ---- values ---------------------------------------------------------------------------------------

CefV8Value::CefV8Value(Kind kind)
    : m_kind(kind)
{
}

CefV8Value::~CefV8Value() = default;

CefRefPtr<CefV8Value> CefV8Value::createInContext(Kind kind)
{
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    if (!onRenderThread() || !context || !context->IsValid())
        return nullptr;
    CefRefPtr<CefV8Value> value = new CefV8Value(kind);
    // Registers with whichever context is current, not with one chosen by the caller.
    value->m_object = registerObject(context->state());
    return value;
}

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined()
{
    // Primitives have no object data, so they are not tied to a context and stay valid after it is
    // invalidated.
    return onRenderThread() ? new CefV8Value(Kind::Undefined) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateNull()
{
    return onRenderThread() ? new CefV8Value(Kind::Null) : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value)
{
    if (!onRenderThread())
        return nullptr;
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::Bool);
    result->m_bool = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateInt(std::int32_t value)
{
    // Integers are stored as doubles, so IsInt and IsUInt judge the number itself: CreateUInt(5)
    // and CreateDouble(3.0) both answer true to IsInt.
    return CreateDouble(value);
}

CefRefPtr<CefV8Value> CefV8Value::CreateUInt(std::uint32_t value)
{
    return CreateDouble(value);
}

CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value)
{
    if (!onRenderThread())
        return nullptr;
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::Number);
    result->m_number = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateDate(const CefTime& date)
{
    CefRefPtr<CefV8Value> result = createInContext(Kind::Date);
    // Stored as milliseconds: 1.5 seconds from GetDoubleT becomes 1500.
    if (result)
        result->m_number = date.GetDoubleT() * 1000.0;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value)
{
    if (!onRenderThread())
        return nullptr;
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::String);
    result->m_string = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateObject(CefRefPtr<CefV8Accessor> accessor)
{
    CefRefPtr<CefV8Value> result = createInContext(Kind::Object);
    if (result) {
        result->m_object->userCreated = true;
        // The accessor may be null, but then the accessor form of SetValue refuses to declare
        // accessor properties.
        result->m_object->accessor = accessor;
    }
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length)
{
    CefRefPtr<CefV8Value> result = createInContext(Kind::Array);
    if (result)
        result->m_object->elements.resize(static_cast<std::size_t>(std::max(length, 0)));
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler)
{
    CefRefPtr<CefV8Value> result = createInContext(Kind::Function);
    if (result) {
        result->m_object->functionName = name;
        result->m_object->handler = handler;
    }
    return result;
}

bool CefV8Value::IsValid() const
{
    if (!onRenderThread())
        return false;
    // Primitives are valid on the renderer thread; object values are valid only while their
    // context's state is.
    return !m_object || m_object->context->valid.load();
}

bool CefV8Value::IsInt() const
{
    // The range check rejects values like 2147483648 even though they are whole numbers.
    return m_kind == Kind::Number && isIntegral(m_number) && m_number >= std::numeric_limits<std::int32_t>::min()
        && m_number <= std::numeric_limits<std::int32_t>::max();
}

bool CefV8Value::IsUInt() const
{
    return m_kind == Kind::Number && isIntegral(m_number) && m_number >= 0
        && m_number <= std::numeric_limits<std::uint32_t>::max();
}

bool CefV8Value::IsSame(CefRefPtr<CefV8Value> that) const
{
    if (!that || that->m_kind != m_kind)
        return false;
    // Object values compare by identity of their shared data. Primitives compare by payload, so
    // NaN is never the same as NaN, while Undefined and Null match whenever the kinds match.
    if (m_object || that->m_object)
        return m_object == that->m_object;
    switch (m_kind) {
    case Kind::Bool:
        return m_bool == that->m_bool;
    case Kind::Number:
        return m_number == that->m_number;
    case Kind::String:
        return m_string == that->m_string;
    default:
        return true;
    }
}

std::int32_t CefV8Value::GetIntValue() const
{
    // A non-integer answers 0 rather than being truncated, so 1.5 gives 0.
    return IsInt() ? static_cast<std::int32_t>(m_number) : 0;
}

std::uint32_t CefV8Value::GetUIntValue() const
{
    return IsUInt() ? static_cast<std::uint32_t>(m_number) : 0;
}

CefTime CefV8Value::GetDateValue() const
{
    CefTime time;
    // Any non-date value gives a default-constructed time.
    if (m_kind == Kind::Date)
        time.SetDoubleT(m_number / 1000.0);
    return time;
}

bool CefV8Value::IsUserCreated() const
{
    return m_object && m_object->userCreated;
}

bool CefV8Value::HasException() const
{
    return m_object && m_object->exception;
}

CefRefPtr<CefV8Exception> CefV8Value::GetException() const
{
    return m_object ? m_object->exception : nullptr;
}

bool CefV8Value::ClearException()
{
    // Primitives have no slot for an exception and answer false.
    if (!m_object)
        return false;
    m_object->exception = nullptr;
    return true;
}

bool CefV8Value::HasValue(const CefString& key) const
{
    std::uint32_t index = 0;
    // On arrays, canonical index keys go to the element vector, while a key such as "017" is
    // looked up among the named properties.
    if (IsArray() && arrayIndexOf(key, index))
        return HasValue(static_cast<int>(index));
    return IsValid() && m_object && m_object->find(key);
}

bool CefV8Value::HasValue(int index) const
{
    if (!IsValid() || !IsArray() || index < 0)
        return false;
    const auto& elements = m_object->elements;
    // Holes count as absent.
    return static_cast<std::size_t>(index) < elements.size() && elements[static_cast<std::size_t>(index)];
}

bool CefV8Value::DeleteValue(const CefString& key)
{
    if (!IsValid() || !m_object)
        return false;
    std::uint32_t index = 0;
    if (IsArray() && arrayIndexOf(key, index))
        return DeleteValue(static_cast<int>(index));
    const Property* property = m_object->find(key);
    // A missing key still answers true; only a DONTDELETE property refuses.
    if (property && (property->attributes & V8_PROPERTY_ATTRIBUTE_DONTDELETE))
        return false;
    m_object->erase(key);
    return true;
}

bool CefV8Value::DeleteValue(int index)
{
    if (!IsValid() || !IsArray() || index < 0)
        return false;
    auto& elements = m_object->elements;
    if (static_cast<std::size_t>(index) < elements.size())
        elements[static_cast<std::size_t>(index)] = nullptr;
    return true;
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(const CefString& key)
{
    if (!IsValid() || !m_object)
        return nullptr;
    std::uint32_t index = 0;
    if (IsArray() && arrayIndexOf(key, index))
        return GetValue(static_cast<int>(index));
    const Property* property = m_object->find(key);
    // A missing key answers undefined; null means the value is invalid or an accessor threw.
    if (!property)
        return CreateUndefined();
    if (!property->viaAccessor)
        return property->value;
    CefRefPtr<CefV8Accessor> accessor = m_object->accessor;
    CefRefPtr<CefV8Value> result;
    CefString exception;
    // The accessor's exception text counts only when Get returns true. A declined Get, or a
    // missing accessor, ends in undefined.
    if (accessor && accessor->Get(key, this, result, exception)) {
        if (!exception.empty()) {
            m_object->exception = thrownError(exception);
            return nullptr;
        }
    }
    return result ? result : CreateUndefined();
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(int index)
{
    if (!IsValid() || !IsArray() || index < 0)
        return nullptr;
    const auto& elements = m_object->elements;
    const auto position = static_cast<std::size_t>(index);
    if (position < elements.size() && elements[position])
        return elements[position];
    return CreateUndefined();
}

bool CefV8Value::SetValue(const CefString& key, CefRefPtr<CefV8Value> value, CefV8PropertyAttribute attribute)
{
    if (!IsValid() || !m_object || !value)
        return false;
    std::uint32_t index = 0;
    // Index keys on an array drop the attribute, since elements carry none.
    if (IsArray() && arrayIndexOf(key, index))
        return SetValue(static_cast<int>(index), value);
    Property* property = m_object->find(key);
    if (!property) {
        m_object->add({key, value, false, attribute});
        return true;
    }
    if (property->attributes & V8_PROPERTY_ATTRIBUTE_READONLY)
        return false;
    // Writes to accessor properties go to the accessor and ignore the attribute. The call answers
    // true even when the accessor declines; it answers false only when the accessor reports an
    // exception.
    if (property->viaAccessor) {
        CefRefPtr<CefV8Accessor> accessor = m_object->accessor;
        CefString exception;
        if (accessor && accessor->Set(key, this, value, exception) && !exception.empty()) {
            m_object->exception = thrownError(exception);
            return false;
        }
        return true;
    }
    property->value = value;
    // Passing NONE keeps the existing attributes, so this path can add flags but never clear them.
    if (attribute != V8_PROPERTY_ATTRIBUTE_NONE)
        property->attributes = attribute;
    return true;
}

bool CefV8Value::SetValue(int index, CefRefPtr<CefV8Value> value)
{
    if (!IsValid() || !IsArray() || index < 0 || !value)
        return false;
    auto& elements = m_object->elements;
    const auto position = static_cast<std::size_t>(index);
    // Writing past the end grows the array with holes: setting index 5 on a length-2 array gives
    // length 6, with slots 2 to 4 empty.
    if (position >= elements.size())
        elements.resize(position + 1);
    elements[position] = value;
    return true;
}

bool CefV8Value::SetValue(const CefString& key, CefV8AccessControl, CefV8PropertyAttribute attribute)
{
    // The access-control argument is unused. An existing property that is not read-only is
    // converted, its stored value is dropped and its attributes are replaced.
    if (!IsValid() || !m_object || !m_object->accessor)
        return false;
    Property* property = m_object->find(key);
    if (property && (property->attributes & V8_PROPERTY_ATTRIBUTE_READONLY))
        return false;
    if (property) {
        property->value = nullptr;
        property->viaAccessor = true;
        property->attributes = attribute;
        return true;
    }
    m_object->add({key, nullptr, true, attribute});
    return true;
}

bool CefV8Value::GetKeys(std::vector<CefString>& keys) const
{
    keys.clear();
    if (!IsValid() || !m_object)
        return false;
    // Keys are listed in this order: filled elements and index-like property keys in ascending
    // order, then named keys in insertion order, skipping DONTENUM. For properties b, 2, a the
    // result is 2, b, a.
    std::vector<std::pair<std::uint32_t, CefString>> indices;
    for (std::size_t position = 0; position < m_object->elements.size(); ++position) {
        if (m_object->elements[position])
            indices.emplace_back(static_cast<std::uint32_t>(position), CefString(std::to_string(position)));
    }
    std::vector<CefString> named;
    for (const Property& property : m_object->properties) {
        if (property.attributes & V8_PROPERTY_ATTRIBUTE_DONTENUM)
            continue;
        std::uint32_t index = 0;
        if (arrayIndexOf(property.key, index))
            indices.emplace_back(index, property.key);
        else
            named.push_back(property.key);
    }
    std::sort(indices.begin(), indices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& index : indices)
        keys.push_back(std::move(index.second));
    keys.insert(keys.end(), named.begin(), named.end());
    return true;
}

bool CefV8Value::SetUserData(CefRefPtr<CefBaseRefCounted> userData)
{
    if (!IsValid() || !m_object)
        return false;
    // The previous data is held until return, so it is released only after the new data is in
    // place.
    CefRefPtr<CefBaseRefCounted> previous = m_object->userData;
    m_object->userData = userData;
    return true;
}

CefRefPtr<CefBaseRefCounted> CefV8Value::GetUserData() const
{
    return IsValid() && m_object ? m_object->userData : nullptr;
}

int CefV8Value::GetArrayLength() const
{
    return IsValid() && IsArray() ? static_cast<int>(m_object->elements.size()) : 0;
}

CefString CefV8Value::GetFunctionName() const
{
    return IsValid() && IsFunction() ? m_object->functionName : CefString();
}

CefRefPtr<CefV8Handler> CefV8Value::GetFunctionHandler() const
{
    return IsValid() && IsFunction() ? m_object->handler : nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments)
{
    // Uses the current context without entering it, and answers null when none is entered.
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    if (!context)
        return nullptr;
    return callHandler(context, object, arguments);
}

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                             CefRefPtr<CefV8Value> object,
                                                             const CefV8ValueList& arguments)
{
    // Enter fails off the renderer thread or for an invalid context, so nothing runs in that case.
    if (!context || !context->Enter())
        return nullptr;
    CefRefPtr<CefV8Value> result = callHandler(context, object, arguments);
    context->Exit();
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::callHandler(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                                              const CefV8ValueList& arguments)
{
    if (!IsValid() || !IsFunction() || !context->IsValid())
        return nullptr;
    // Clearing first means an exception from an earlier call does not linger after a call that
    // succeeds.
    m_object->exception = nullptr;
    // Local copies keep the handler and name alive even if the handler invalidates the context,
    // which clears this object's fields during the call.
    CefRefPtr<CefV8Handler> handler = m_object->handler;
    const CefString name = m_object->functionName;
    // A null receiver falls back to the context's global object.
    CefRefPtr<CefV8Value> receiver = object ? object : context->GetGlobal();
    CefRefPtr<CefV8Value> result;
    CefString exception;
    const bool handled = handler && handler->Execute(name, receiver, arguments, result, exception);
    if (handled && !exception.empty()) {
        if (m_object)
            m_object->exception = thrownError(exception);
        return nullptr;
    }
    // A handler that declines or gives no result yields undefined; null comes only from a throw or
    // an invalid call.
    return handled && result ? result : CreateUndefined();
}

// Embedded-browser stand-in: script values and contexts of a render process, as an in-process model
// (no script engine runs; native code and tests play the page through these calls).
//
// What the model keeps of the engine's semantics:
// - Values are made and read on the render main thread (TID_RENDERER) only; a Create call elsewhere
//   answers null. Objects, arrays, functions and dates also need a current context and belong to it.
// - Numbers are tested by value: IsInt holds for an integral value in the signed 32-bit range, IsUInt
//   for one in the unsigned 32-bit range, IsDouble for every number.
// - IsObject holds for objects, arrays, functions and dates. Keys are listed as the engine lists them:
//   integer-like keys in ascending order first, then the others in insertion order; not enumerable
//   (DONTENUM) properties are left out.
// - A READONLY property cannot be replaced by SetValue (an assignment from the page is refused the
//   same way); a DONTDELETE property cannot be deleted. An object made with an accessor serves the
//   accessor properties set on it through that accessor's Get and Set.
// - Calling a function runs its handler with the context entered. A handler that answers true with an
//   exception text throws: the call yields null and the function reports the exception until cleared.
//   A handler that answers false has not handled the call, which then yields undefined.
// - Releasing a context (CefStandIn::releaseV8Context) invalidates its values: their properties,
//   elements, handlers, accessors and user data are released and IsValid turns false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefString.h"
#include "platform/cef/CefTime.h"

class CefV8Value;
class CefV8Context;
class CefV8Exception;
class CefV8StackTrace;

using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

enum cef_v8_propertyattribute_t {
    V8_PROPERTY_ATTRIBUTE_NONE = 0,
    V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
    V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
    V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};
using CefV8PropertyAttribute = cef_v8_propertyattribute_t;

enum cef_v8_accesscontrol_t {
    V8_ACCESS_CONTROL_DEFAULT = 0,
    V8_ACCESS_CONTROL_ALL_CAN_READ = 1,
    V8_ACCESS_CONTROL_ALL_CAN_WRITE = 1 << 1,
    V8_ACCESS_CONTROL_PROHIBITS_OVERWRITING = 1 << 2,
};
using CefV8AccessControl = cef_v8_accesscontrol_t;

class CefV8Handler : public virtual CefBaseRefCounted {
public:
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                         CefRefPtr<CefV8Value>& retval, CefString& exception)
        = 0;
};

class CefV8Accessor : public virtual CefBaseRefCounted {
public:
    virtual bool Get(const CefString& name, const CefRefPtr<CefV8Value> object, CefRefPtr<CefV8Value>& retval,
                     CefString& exception)
        = 0;
    virtual bool Set(const CefString& name, const CefRefPtr<CefV8Value> object, const CefRefPtr<CefV8Value> value,
                     CefString& exception)
        = 0;
};

class CefV8Exception : public virtual CefBaseRefCounted {
public:
    struct Details {
        CefString message;
        CefString sourceLine;
        CefString scriptResourceName;
        int lineNumber = 0;
        int startPosition = 0;
        int endPosition = 0;
        int startColumn = 0;
        int endColumn = 0;
    };

    explicit CefV8Exception(Details details)
        : m_details(std::move(details))
    {
    }

    CefString GetMessage() const { return m_details.message; }
    CefString GetSourceLine() const { return m_details.sourceLine; }
    CefString GetScriptResourceName() const { return m_details.scriptResourceName; }
    int GetLineNumber() const { return m_details.lineNumber; }
    int GetStartPosition() const { return m_details.startPosition; }
    int GetEndPosition() const { return m_details.endPosition; }
    int GetStartColumn() const { return m_details.startColumn; }
    int GetEndColumn() const { return m_details.endColumn; }

private:
    const Details m_details;
    IMPLEMENT_REFCOUNTING(CefV8Exception);
};

class CefV8StackFrame : public virtual CefBaseRefCounted {
public:
    struct Details {
        CefString scriptName;
        CefString functionName;
        int lineNumber = 0;
        int column = 0;
    };

    explicit CefV8StackFrame(Details details)
        : m_details(std::move(details))
    {
    }

    bool IsValid() const { return true; }
    CefString GetScriptName() const { return m_details.scriptName; }
    CefString GetFunctionName() const { return m_details.functionName; }
    int GetLineNumber() const { return m_details.lineNumber; }
    int GetColumn() const { return m_details.column; }

private:
    const Details m_details;
    IMPLEMENT_REFCOUNTING(CefV8StackFrame);
};

class CefV8StackTrace : public virtual CefBaseRefCounted {
public:
    explicit CefV8StackTrace(std::vector<CefV8StackFrame::Details> frames);

    bool IsValid() const { return true; }
    int GetFrameCount() const { return static_cast<int>(m_frames.size()); }
    CefRefPtr<CefV8StackFrame> GetFrame(int index) const;

private:
    std::vector<CefRefPtr<CefV8StackFrame>> m_frames;
    IMPLEMENT_REFCOUNTING(CefV8StackTrace);
};

class CefV8Context : public virtual CefBaseRefCounted {
public:
    struct State;

    static CefRefPtr<CefV8Context> GetCurrentContext();
    static CefRefPtr<CefV8Context> GetEnteredContext();
    static bool InContext();

    bool IsValid() const;
    bool IsSame(CefRefPtr<CefV8Context> that) const { return that && that->m_state == m_state; }
    CefRefPtr<CefBrowser> GetBrowser() const { return m_browser; }
    CefRefPtr<CefFrame> GetFrame() const { return m_frame; }
    CefRefPtr<CefV8Value> GetGlobal() const { return m_global; }
    // False for a released context or off the render thread.
    bool Enter();
    // False when this context is not the current one.
    bool Exit();

    const std::shared_ptr<State>& state() const { return m_state; }

private:
    friend struct CefStandInContexts;
    CefV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, std::shared_ptr<State> state);
    // A context nobody can reach any more has gone with its page.
    ~CefV8Context() override;

    const CefRefPtr<CefBrowser> m_browser;
    const CefRefPtr<CefFrame> m_frame;
    const std::shared_ptr<State> m_state;
    CefRefPtr<CefV8Value> m_global;
    IMPLEMENT_REFCOUNTING(CefV8Context);
};

class CefV8Value : public virtual CefBaseRefCounted {
public:
    enum class Kind { Undefined, Null, Bool, Number, String, Date, Object, Array, Function };
    struct ObjectData;

    static CefRefPtr<CefV8Value> CreateUndefined();
    static CefRefPtr<CefV8Value> CreateNull();
    static CefRefPtr<CefV8Value> CreateBool(bool value);
    static CefRefPtr<CefV8Value> CreateInt(std::int32_t value);
    static CefRefPtr<CefV8Value> CreateUInt(std::uint32_t value);
    static CefRefPtr<CefV8Value> CreateDouble(double value);
    static CefRefPtr<CefV8Value> CreateDate(const CefTime& date);
    static CefRefPtr<CefV8Value> CreateString(const CefString& value);
    static CefRefPtr<CefV8Value> CreateObject(CefRefPtr<CefV8Accessor> accessor);
    static CefRefPtr<CefV8Value> CreateArray(int length);
    static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);

    bool IsValid() const;
    bool IsUndefined() const { return m_kind == Kind::Undefined; }
    bool IsNull() const { return m_kind == Kind::Null; }
    bool IsBool() const { return m_kind == Kind::Bool; }
    bool IsInt() const;
    bool IsUInt() const;
    bool IsDouble() const { return m_kind == Kind::Number; }
    bool IsDate() const { return m_kind == Kind::Date; }
    bool IsString() const { return m_kind == Kind::String; }
    bool IsObject() const { return m_object != nullptr; }
    bool IsArray() const { return m_kind == Kind::Array; }
    bool IsFunction() const { return m_kind == Kind::Function; }
    // Same object, or equal primitive values.
    bool IsSame(CefRefPtr<CefV8Value> that) const;

    bool GetBoolValue() const { return m_kind == Kind::Bool && m_bool; }
    std::int32_t GetIntValue() const;
    std::uint32_t GetUIntValue() const;
    double GetDoubleValue() const { return m_kind == Kind::Number ? m_number : 0.0; }
    CefTime GetDateValue() const;
    CefString GetStringValue() const { return m_kind == Kind::String ? m_string : CefString(); }

    // Objects made by native code through CreateObject.
    bool IsUserCreated() const;
    bool HasException() const;
    CefRefPtr<CefV8Exception> GetException() const;
    bool ClearException();

    bool HasValue(const CefString& key) const;
    bool HasValue(int index) const;
    bool DeleteValue(const CefString& key);
    bool DeleteValue(int index);
    // Null when the value is no object or a getter threw.
    CefRefPtr<CefV8Value> GetValue(const CefString& key);
    CefRefPtr<CefV8Value> GetValue(int index);
    bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, CefV8PropertyAttribute attribute);
    bool SetValue(int index, CefRefPtr<CefV8Value> value);
    // An accessor property, served by the accessor the object was made with.
    bool SetValue(const CefString& key, CefV8AccessControl settings, CefV8PropertyAttribute attribute);
    bool GetKeys(std::vector<CefString>& keys) const;
    bool SetUserData(CefRefPtr<CefBaseRefCounted> userData);
    CefRefPtr<CefBaseRefCounted> GetUserData() const;

    int GetArrayLength() const;

    CefString GetFunctionName() const;
    CefRefPtr<CefV8Handler> GetFunctionHandler() const;
    // In the current context.
    CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments);
    CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                                                     const CefV8ValueList& arguments);

    ~CefV8Value() override;

private:
    CefV8Value(Kind kind);

    static CefRefPtr<CefV8Value> createInContext(Kind kind);
    CefRefPtr<CefV8Value> callHandler(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                                      const CefV8ValueList& arguments);

    const Kind m_kind;
    bool m_bool = false;
    double m_number = 0.0;
    CefString m_string;
    std::shared_ptr<ObjectData> m_object;
    IMPLEMENT_REFCOUNTING(CefV8Value);
};

namespace CefStandIn {

// A script context of a frame, with a fresh global object; on the render thread only.
CefRefPtr<CefV8Context> createV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
// The page has gone: the context and every value made in it become invalid.
void releaseV8Context(CefRefPtr<CefV8Context> context);

} // namespace CefStandIn

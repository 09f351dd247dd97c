// Embedded-browser stand-in: a named message with an argument list, exchanged between processes.
#pragma once

#include "platform/cef/CefValues.h"

// The thread ids a message can be sent to or received from, as CefProcessId.
enum cef_process_id_t { PID_BROWSER = 0, PID_RENDERER = 1 };
using CefProcessId = cef_process_id_t;

// A message is made only through Create, because its constructor is private, and each message
// starts with an empty argument list of its own.
class CefProcessMessage : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name);

    // Every message reports itself as valid and writable; no call here freezes or invalidates one.
    bool IsValid() const { return true; }
    bool IsReadOnly() const { return false; }
    CefRefPtr<CefProcessMessage> Copy() const;
    CefString GetName() const { return m_name; }
    CefRefPtr<CefListValue> GetArgumentList() const { return m_arguments; }

private:
    explicit CefProcessMessage(const CefString& name)
        : m_name(name)
        , m_arguments(CefListValue::Create())
    {
    }

    CefString m_name;
    CefRefPtr<CefListValue> m_arguments;
    IMPLEMENT_REFCOUNTING(CefProcessMessage);
};

// "Account": the page's view of the signed-in account. Sign-in, sign-out, device authorization and
// account exceptions change the render process's customer information, which mirrors itself to the
// browser process; everything else is a message to the browser process. Two observable properties
// are kept filled: "customerInfo" (the customer information) and "SyncStatus" (the periodic sync's
// progress, as the sync coordinator reports it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "bridge/Callback.h"
#include "bridge/NativeApiObject.h"
#include "bridge/NativeJSObject.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {

struct AvailableLanguage;

namespace Event {
class Connection;
}

namespace Account {

class ApiObject : public Api::NativeApiObject {
public:
    // One sync client's report.
    struct SyncStatusData {
        std::int32_t status = 0;
        std::int32_t progressPercent = 0;
    };
    using SyncStatusMap = std::map<Foundation::StringImpl, SyncStatusData>;
    using SyncStatusCallback = std::function<void(const SyncStatusMap& clients, bool initialSyncCompleted)>;
    using DumpCompleteCallback = std::function<void(const std::string& dumpPath)>;

    // Subscribes the two answers of the browser process on the render thread.
    ApiObject();
    ~ApiObject() override;

    CefRefPtr<JS::NativeJSObject> createJSObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        CefRefPtr<CefV8Context> context) override;

    // "AccountMessage_SyncProgress" and "dumpComplete", as the broker hands them on.
    void handleSyncProgress(const std::vector<boost::any>& arguments);
    void handleDumpComplete(const std::vector<boost::any>& arguments);

    // The current script object installs itself here; answers reach only the latest one.
    void setSyncStatusCallback(SyncStatusCallback callback) { m_syncStatusCallback = std::move(callback); }
    void setDumpCompleteCallback(DumpCompleteCallback callback) { m_dumpCompleteCallback = std::move(callback); }

private:
    boost::shared_ptr<Event::Connection> m_syncProgressConnection;
    boost::shared_ptr<Event::Connection> m_dumpCompleteConnection;
    SyncStatusCallback m_syncStatusCallback;
    DumpCompleteCallback m_dumpCompleteCallback;
};

// Whether a re-sync that the page asked for is still running.
enum ReSyncState : std::int32_t {
    Requested = 0, // asked for; no report has shown the initial sync as not completed yet
    Running = 1, // a report has shown the initial sync as not completed since the request
    Idle = 2,
};

class JSObject : public JS::NativeJSObject {
public:
    // On the render thread, for a context of the page at contextUrl; sends the URL to the account
    // manager at once.
    JSObject(CefRefPtr<CefV8Context> context, std::string contextUrl, ApiObject* module);
    ~JSObject() override;

    void bind(CefRefPtr<CefV8Value> object) override;

    bool signOut(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    // An optional function argument is called once with {"dumpPath"} when the dump is written.
    bool writeDBDump(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool signInComplete(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool forceReSync(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool deviceAuthorizationComplete(
        const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool startAccountSync(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool raiseException(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool clearException(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool getContentLanguages(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool setContentLanguages(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool setEnableExplicitLanguageFilter(
        const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);

    // Refills "customerInfo"; the first run also checks that the page is the authentication page.
    void updateCustomerInfoData();
    void updateSyncStatus(const ApiObject::SyncStatusMap& clients, bool initialSyncCompleted);
    void sendContextUrlToAccountManager();
    void onContentLanguages(const std::vector<AvailableLanguage>& languages);
    void onDumpComplete(const std::string& dumpPath);

    ReSyncState reSyncState() const { return m_reSyncState; }

private:
    bool authUrlMatches() const;
    void postCustomerInfoUpdate();
    void fillCustomerInfo();
    // A receiver that reaches this object on the render thread while it lives, and is dropped after.
    template <class... Args> std::function<void(Args...)> whileAlive(void (JSObject::*method)(Args...));

    CefRefPtr<CefV8Context> m_context;
    CefRefPtr<CefV8Value> m_syncStatusObject;
    CefRefPtr<CefV8Value> m_customerInfoObject;
    std::string m_contextUrl;
    bool m_authUrlChecked = false;
    ReSyncState m_reSyncState = Idle;
    CefRefPtr<JS::Callback> m_contentLanguagesCallback;
    CefRefPtr<JS::Callback> m_dumpCallback;
    boost::shared_ptr<Event::Connection> m_customerInfoConnection;
    // Expires with the object: the receivers handed out check it before they call.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

} // namespace Account
} // namespace Kelvra

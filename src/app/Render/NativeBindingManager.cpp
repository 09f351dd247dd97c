/*
 * Decides which script contexts of the render process get the native API and manages that API's
 * lifetime there. OnWebKitInitialized creates the root object and the modules once. On the
 * renderer thread, each OnContextCreated that passes contextIsTrusted binds the root and every
 * module into the context and records the frame in m_trustedContexts, and OnContextReleased undoes
 * this for the frame. requestShutdown and the last release together lead to UnregisterModules,
 * which drops the root and modules, after which no new context gets bindings.
 */
#include "app/Render/NativeBindingManager.h"

#include <QStringList>

#include "app/Ipc/ValueConversion.h"
#include "audio/Player.h"
#include "bridge/AccountApiObject.h"
#include "bridge/Core.h"
#include "bridge/CoreApiObject.h"
#include "bridge/MarketplaceApiObject.h"
#include "bridge/LoggerLib.h"
#include "bridge/V8ContextScope.h"
#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefTask.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const nativeBindingManagerCategory = "NativeBindingManager";

QString urlOf(CefRefPtr<CefFrame> frame)
{
    return frame ? Ipc::toQString(frame->GetURL()) : QString();
}

QString trustedHostPattern()
{
    QStringList endings;
    for (const char16_t* ending : Deployment::webStoreEndings())
        endings.append(QRegExp::escape(QString::fromUtf16(ending)));
    return QStringLiteral("([a-zA-Z][a-zA-Z0-9-]+\\.)*") + QRegExp::escape(QString::fromUtf16(Deployment::webStoreDomainLabel()))
        + QStringLiteral("\\.(") + endings.join('|') + QStringLiteral(")");
}

} // namespace

const std::vector<QRegExp>& NativeBindingManager::trustedUrlPatterns()
{
    // Built on the first call and shared for the life of the process. The port is optional only in
    // the first two patterns, so a URL with a port never matches the third.
    static const std::vector<QRegExp> patterns = [] {
        const QString host = trustedHostPattern();
        const QString port = QStringLiteral("(:[0-9]+)?");
        return std::vector<QRegExp>{
            QRegExp("^https://" + host + port + "/gp/durudu/cloud/mp3/webapp.*$", Qt::CaseInsensitive),
            QRegExp("^https://" + host + port + "/kelvra/webapp.*$", Qt::CaseInsensitive),
            QRegExp("https://" + host + "/ap/.*$", Qt::CaseInsensitive),
        };
    }();
    return patterns;
}

const QRegExp* NativeBindingManager::trustedPatternFor(const QString& url)
{
    for (const QRegExp& pattern : trustedUrlPatterns()) {
        QRegExp matcher(pattern); // matching keeps state, so the shared pattern is copied
        if (matcher.exactMatch(url))
            return &pattern;
    }
    return nullptr;
}

// ---- the root module ------------------------------------------------------------------------------

void NativeRootJSObject::bind(CefRefPtr<CefV8Value>)
{
    registerFunction("nativeAPIVersion", this, &NativeRootJSObject::nativeAPIVersion);
}

bool NativeRootJSObject::nativeAPIVersion(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&)
{
    // Handed to the page as the text "4.0", not as a number.
    retval = CefV8Value::CreateString("4.0");
    return true;
}

NativeRootApiObject::NativeRootApiObject()
    : NativeApiObject("Native")
{
}

CefRefPtr<JS::NativeJSObject> NativeRootApiObject::createJSObject(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                  CefRefPtr<CefV8Context>)
{
    return new NativeRootJSObject();
}

// ---- the manager ----------------------------------------------------------------------------------

NativeBindingManager::NativeBindingManager() = default;

NativeBindingManager::~NativeBindingManager()
{
    // m_root is reset only by UnregisterModules, so a root still set here means that call never
    // completed on the renderer thread.
    if (m_root) {
        KELVRA_LOG(Logging::ERROR, nativeBindingManagerCategory, "nativeBindingManagerNotShutdown")
            << "Native binding manager not properly shutdown.";
    }
}

void NativeBindingManager::OnWebKitInitialized()
{
    KELVRA_LOG(Logging::INFO, nativeBindingManagerCategory, "webKitInitialized");
    // The root must exist before initModules, which initialises it ahead of the modules.
    m_root = new NativeRootApiObject();
    createModules();
    initModules();
}

// The modules of the features built so far, in the order the page expects them under "Native".
void NativeBindingManager::createModules()
{
    m_modules.push_back(new Player());
    m_modules.push_back(new LoggerLib());
    m_modules.push_back(new Core());
    m_modules.push_back(new ::Kelvra::Core::ApiObject());
    m_modules.push_back(new ::Kelvra::Account::ApiObject());
    m_modules.push_back(new ::Kelvra::Marketplace::ApiObject());
}

void NativeBindingManager::initModules()
{
    m_root->init();
    for (const auto& module : m_modules)
        module->init();
}

void NativeBindingManager::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                            CefRefPtr<CefV8Context> context)
{
    {
        // The braces end the record before the thread and trust checks run.
        Logging::LogStream record(KELVRA_LOG_RECORD(Logging::INFO, nativeBindingManagerCategory, "onContextCreated"));
        record.field("url", urlOf(frame));
        if (frame && frame->GetParent())
            record.field("parent", urlOf(frame->GetParent()));
    }
    // Only the renderer thread may bind; on any other thread nothing is registered and the frame
    // gets no entry.
    if (!CefCurrentlyOn(TID_RENDERER)) {
        KELVRA_LOG(Logging::WARNING, nativeBindingManagerCategory, "onContextCreatedWrongThread");
    } else if (contextIsTrusted(browser, frame)) {
        KELVRA_LOG(Logging::WARNING, nativeBindingManagerCategory, "trustedContextCreated").field("url", urlOf(frame));
        registerModules(browser, frame, context);
    } else {
        KELVRA_LOG(Logging::WARNING, nativeBindingManagerCategory, "blockedUnTrustedContextCreation").field("url", urlOf(frame));
    }
    KELVRA_LOG(Logging::DEBUG, nativeBindingManagerCategory, "") << "OnContextCreated complete.";
}

bool NativeBindingManager::contextIsTrusted(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame)
{
    if (!frame)
        return false;
    // Any frame with a parent, that is an iframe at any depth, is refused whatever its URL.
    if (frame->GetParent()) {
        KELVRA_LOG(Logging::WARNING, nativeBindingManagerCategory, "blockNativeBindingToIframe");
        return false;
    }
    const QString url = urlOf(frame);
    const QRegExp* pattern = trustedPatternFor(url);
    if (pattern)
        KELVRA_LOG(Logging::INFO, nativeBindingManagerCategory, "") << url << " matched trusted url: " << pattern->pattern();
    return pattern != nullptr;
}

void NativeBindingManager::registerModules(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                           CefRefPtr<CefV8Context> context)
{
    if (!m_root || !frame || !context)
        return;
    // The entry is keyed by frame identifier and created before binding, so a frame whose root
    // bind gives null still has an entry. A second context for the same frame overwrites the first
    // one's values.
    TrustedContext& entry = m_trustedContexts[frame->GetIdentifier()];
    entry.native = m_root->bindToContext(browser, frame, context);
    entry.context = context;
    if (!entry.native)
        return;
    for (const auto& module : m_modules) {
        // Each module's object becomes a read-only property of the root object under the module's
        // name, in the order of m_modules.
        entry.native->SetValue(module->name(), module->bindToContext(browser, frame, context),
                               V8_PROPERTY_ATTRIBUTE_READONLY);
    }
    // The root is put on the global only after every module is attached, so page script never sees
    // it partly filled.
    context->GetGlobal()->SetValue(m_root->name(), entry.native, V8_PROPERTY_ATTRIBUTE_READONLY);
}

void NativeBindingManager::OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                             CefRefPtr<CefV8Context> context)
{
    KELVRA_LOG(Logging::INFO, nativeBindingManagerCategory, "onContextReleased").field("url", urlOf(frame));
    if (!CefCurrentlyOn(TID_RENDERER)) {
        KELVRA_LOG(Logging::WARNING, nativeBindingManagerCategory, "onContextReleasedWrongThread");
        return;
    }
    // Trust is checked again from the frame's current URL; a frame that no longer matches is not
    // cleaned up and its entry stays.
    if (contextIsTrusted(browser, frame)) {
        KELVRA_LOG(Logging::INFO, nativeBindingManagerCategory, "trustedContextReleased").field("url", urlOf(frame));
        cleanUpContext(browser, frame, context);
    }
    // This runs after every release, so once shutdown is requested the modules go on the release
    // that empties the map.
    if (m_shutdownRequested && m_trustedContexts.empty())
        UnregisterModules();
}

void NativeBindingManager::cleanUpContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                          CefRefPtr<CefV8Context> context)
{
    // Modules and root release their per-context state even when the frame has no entry.
    for (const auto& module : m_modules)
        module->releaseContext(browser, frame, context);
    if (m_root)
        m_root->releaseContext(browser, frame, context);

    const auto found = frame ? m_trustedContexts.find(frame->GetIdentifier()) : m_trustedContexts.end();
    if (found == m_trustedContexts.end()) {
        KELVRA_LOG(Logging::WARNING, nativeBindingManagerCategory, "unknownTrustedContextReleased").field("url", urlOf(frame));
        return;
    }
    CefRefPtr<CefV8Context> entryContext = found->second.context;
    // The frame has a newer context already: its entry stays.
    if (entryContext && context && !entryContext->IsSame(context))
        return;
    {
        // Past the check above, the entry's context is the released one, or one of the two is
        // null.
        const JS::V8ContextScope scope(entryContext);
        if (entryContext && entryContext->GetGlobal())
            entryContext->GetGlobal()->DeleteValue(m_root ? m_root->name() : CefString("Native"));
        // Clearing the entry while the scope is open drops its references to the V8 objects before
        // the scope ends; the map slot is erased right after.
        found->second = {};
    }
    m_trustedContexts.erase(found);
}

void NativeBindingManager::requestShutdown()
{
    m_shutdownRequested = true;
    // The m_root check keeps a repeated request from unregistering again. While contexts are still
    // open, the work waits for OnContextReleased.
    if (m_trustedContexts.empty() && m_root)
        UnregisterModules();
}

void NativeBindingManager::UnregisterModules()
{
    // Off the renderer thread nothing is released and m_root stays set, so the destructor will log
    // it.
    if (!CefCurrentlyOn(TID_RENDERER)) {
        KELVRA_LOG(Logging::ERROR, nativeBindingManagerCategory, "unregisterModulesWrongThread")
            << "doUnregisterModules must be called on render thread";
        return;
    }
    KELVRA_LOG(Logging::INFO, nativeBindingManagerCategory, "unregisterModules");
    if (m_root)
        m_root->shutdown();
    // With m_root null, registerModules returns at once, so later contexts get no bindings.
    m_root = nullptr;
    m_modules.clear();
}

} // namespace Api
} // namespace Kelvra

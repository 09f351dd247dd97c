/*
 * Keeps a map from each scheme name to a handler maker and a sender check, and registers this one
 * factory with CEF once per name. On each request it looks the scheme up, runs the scheme's check
 * on the frame and builds a new handler. The constructor fills both the map and the name list, so
 * schemeNames is complete as soon as the object exists.
 */
#include "web/CustomSchemeHandlerFactory.h"

#include <QString>

#include "app/App.h"
#include "app/Ipc/ValueConversion.h"
#include "native/Util/Logging.h"
#include "web/CredentialsSchemeHandler.h"

namespace Kelvra {

namespace {

const char* const customSchemeHandlerFactoryCategory = "CustomSchemeHandlerFactory";

} // namespace

CustomSchemeHandlerFactory::CustomSchemeHandlerFactory()
{
    m_makers.emplace("credentials",
                     Scheme{ResourceHandlerMaker<CredentialsSchemeHandler>(), &CredentialsSchemeHandler::isTrustedSender});
    // Names are copied in the map's sorted key order, after every scheme has been added.
    for (const auto& entry : m_makers)
        m_schemeNames.push_back(entry.first);
}

void CustomSchemeHandlerFactory::registerWithCef()
{
    if (!App::isBrowserProcess())
        return;
    for (const auto& entry : m_makers) {
        // An empty domain name registers the factory for every domain of the scheme; a failure is
        // logged and the remaining schemes are still tried.
        if (!CefRegisterSchemeHandlerFactory(entry.first, "", this))
            KELVRA_LOG(Logging::ERROR, customSchemeHandlerFactoryCategory, "registerCredentialsSchemeHandlerFactoryFail");
    }
}

CefRefPtr<CefResourceHandler> CustomSchemeHandlerFactory::Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                                                                 const CefString& schemeName, CefRefPtr<CefRequest>)
{
    const auto found = m_makers.find(schemeName);
    if (found == m_makers.end()) {
        KELVRA_LOG(Logging::WARNING, customSchemeHandlerFactoryCategory, "requestWithUnknownCustomScheme")
            .field("scheme", QString::fromStdString(schemeName.ToString()));
        return nullptr;
    }
    // A scheme with no sender check serves every frame.
    if (found->second.acceptsSender && !found->second.acceptsSender(frame)) {
        KELVRA_LOG(Logging::WARNING, customSchemeHandlerFactoryCategory, "customSchemeRequestRefused")
            .field("scheme", QString::fromStdString(schemeName.ToString()))
            .field("url", Ipc::toQString(frame->GetURL()));
        return nullptr;
    }
    return found->second.make();
}

} // namespace Kelvra

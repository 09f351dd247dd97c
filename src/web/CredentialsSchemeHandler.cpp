/*
 * Serves the credentials scheme. Each request either stores the token and signing key from its
 * headers or clears the stored credentials, then gets an empty 200 text/plain answer.
 * ProcessRequest does all the work and continues at once, so the response methods only report an
 * empty body. isTrustedSender is the check the scheme factory runs before it makes a handler.
 */
#include "web/CredentialsSchemeHandler.h"

#include <QString>

#include "app/Ipc/ValueConversion.h"
#include "app/Render/NativeBindingManager.h"
#include "native/Util/Logging.h"
#include "storage/DeviceCredentials.h"

namespace Kelvra {

namespace {

const char* const credentialsSchemeHandlerCategory = "CredentialsSchemeHandler";

// Copies the named header's value out and returns true, or returns false with value untouched when
// the map lacks that header.
bool header(const CefRequest::HeaderMap& headers, const char* name, std::string& value)
{
    const auto found = headers.find(CefString(name));
    if (found == headers.end())
        return false;
    value = found->second.ToString();
    return true;
}

} // namespace

bool CredentialsSchemeHandler::ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback)
{
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    std::string token;
    std::string signingKey;
    // Both headers must be present to save; a request missing either one clears whatever
    // credentials were stored.
    if (header(headers, "qvzToken", token) && header(headers, "signingKey", signingKey)) {
        if (!DeviceCredentials::saveCredentials(token, signingKey))
            KELVRA_LOG(Logging::ERROR, credentialsSchemeHandlerCategory, "credentialsNotSaved");
    } else {
        KELVRA_LOG(Logging::INFO, credentialsSchemeHandlerCategory, "")
            << "Received credentials request that is missing a credential header.  Clearing credentials.";
        DeviceCredentials::clearCredentials();
    }
    // The request is answered here, with no asynchronous work left to finish.
    callback->Continue();
    return true;
}

void CredentialsSchemeHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength,
                                                  CefString&)
{
    response->SetStatus(200);
    response->SetStatusText("OK");
    response->SetMimeType("text/plain");
    responseLength = 0;
}

// Zero bytes and false end the response at once, in line with the length of 0 reported above.
bool CredentialsSchemeHandler::ReadResponse(void*, int, int& bytesRead, CefRefPtr<CefCallback>)
{
    bytesRead = 0;
    return false;
}

bool CredentialsSchemeHandler::isTrustedSender(CefRefPtr<CefFrame> frame)
{
    if (!frame)
        return true;
    // A frame inside another frame is refused whatever its URL.
    if (frame->GetParent())
        return false;
    return Api::NativeBindingManager::trustedPatternFor(Ipc::toQString(frame->GetURL()));
}

} // namespace Kelvra

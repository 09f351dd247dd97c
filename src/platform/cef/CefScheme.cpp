/*
 * Keeps a process-wide registry of scheme handler factories, keyed by lower-cased scheme and
 * domain and guarded by one mutex. A lookup for a URL tries its exact host first, then the
 * scheme's empty-domain entry.
 */
#include "platform/cef/CefScheme.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/cef/CefParser.h"
#include "platform/cef/CefUrlText.h"

namespace {

std::mutex g_lock;
// By scheme and domain; the empty domain serves every host of the scheme.
std::map<std::pair<std::string, std::string>, CefRefPtr<CefSchemeHandlerFactory>> g_factories;

} // namespace

bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                     CefRefPtr<CefSchemeHandlerFactory> factory)
{
    const auto key = std::make_pair(CefStandIn::asciiLower(schemeName.ToString()),
                                    CefStandIn::asciiLower(domainName.ToString()));
    // An empty scheme is refused; an empty domain is allowed and registers the entry for every
    // host.
    if (key.first.empty())
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    // A null factory removes that exact scheme and domain pair; other domains of the scheme stay.
    if (factory)
        g_factories[key] = factory;
    else
        g_factories.erase(key);
    return true;
}

bool CefClearSchemeHandlerFactories()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_factories.clear();
    return true;
}

namespace CefStandIn {

CefRefPtr<CefSchemeHandlerFactory> schemeHandlerFactoryFor(const CefString& url)
{
    const std::string scheme = urlScheme(url.ToString());
    if (scheme.empty())
        return nullptr;
    std::string host;
    CefURLParts parts;
    if (CefParseURL(url, parts))
        host = asciiLower(CefString(parts.host).ToString());
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = g_factories.find({scheme, host});
    if (found == g_factories.end())
        found = g_factories.find({scheme, std::string()});
    return found == g_factories.end() ? nullptr : found->second;
}

} // namespace CefStandIn

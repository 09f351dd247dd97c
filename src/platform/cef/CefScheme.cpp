#include "platform/cef/CefScheme.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/cef/CefParser.h"

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

std::mutex g_lock;
// By scheme and domain; the empty domain serves every host of the scheme.
std::map<std::pair<std::string, std::string>, CefRefPtr<CefSchemeHandlerFactory>> g_factories;

} // namespace

bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                     CefRefPtr<CefSchemeHandlerFactory> factory)
{
    const auto key = std::make_pair(lower(schemeName.ToString()), lower(domainName.ToString()));
    if (key.first.empty())
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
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
    const std::string text = url.ToString();
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return nullptr;
    const std::string scheme = lower(text.substr(0, colon));
    std::string host;
    CefURLParts parts;
    if (CefParseURL(url, parts))
        host = lower(CefString(parts.host).ToString());
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = g_factories.find({scheme, host});
    if (found == g_factories.end())
        found = g_factories.find({scheme, std::string()});
    return found == g_factories.end() ? nullptr : found->second;
}

} // namespace CefStandIn

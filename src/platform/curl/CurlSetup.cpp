/*
 * Keeps the trusted certificate file and the connect-to entries in process-wide variables behind
 * one mutex. The CefStandIn setters replace them, and the CurlStandIn helpers read them while
 * setting up a transfer, so a change reaches only transfers set up afterwards.
 */
#include "platform/curl/CurlSetup.h"

#include <mutex>

#include <curl/curl.h>

namespace {

// One lock for both settings, held for every read and write of them.
std::mutex g_certificateLock;
std::string g_caFile;
std::vector<std::string> g_hostResolution;

} // namespace

namespace CefStandIn {

void setTrustedCertificate(const std::string& caFile)
{
    std::lock_guard<std::mutex> guard(g_certificateLock);
    g_caFile = caFile;
}

void setHostResolution(const std::vector<std::string>& entries)
{
    std::lock_guard<std::mutex> guard(g_certificateLock);
    g_hostResolution = entries;
}

} // namespace CefStandIn

namespace CurlStandIn {

void configureTransfer(CURL* curl, const std::string& url)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    std::lock_guard<std::mutex> guard(g_certificateLock);
    // An empty path leaves libcurl's own CA settings untouched.
    if (!g_caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, g_caFile.c_str());
}

curl_slist* makeConnectToList()
{
    std::lock_guard<std::mutex> guard(g_certificateLock);
    curl_slist* list = nullptr;
    for (const std::string& entry : g_hostResolution)
        list = curl_slist_append(list, entry.c_str());
    return list;
}

} // namespace CurlStandIn

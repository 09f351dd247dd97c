// The transfer set-up that every libcurl transfer of the stand-ins shares: no signals, redirects
// followed within http and https, and the one extra certificate authority the tests' own servers
// are trusted through.
#pragma once

#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace CefStandIn {

// A PEM file of a certificate authority that https requests trust besides the system's.
void setTrustedCertificate(const std::string& caFile);

// Where requests to a host and port connect instead, as "host:port:address:port" entries (the transfer
// library's connect-to list): tests send invented hosts to their own servers. The URL, and so the name
// that TLS verifies, stays the request's. An empty list restores ordinary resolution.
void setHostResolution(const std::vector<std::string>& entries);

} // namespace CefStandIn

namespace CurlStandIn {

// Sets the URL and the shared options on a fresh easy handle.
void configureTransfer(CURL* curl, const std::string& url);
// The connect-to list of setHostResolution as a fresh list the caller frees; null when it is empty.
curl_slist* makeConnectToList();

} // namespace CurlStandIn

// The transfer set-up that every libcurl transfer of the stand-ins shares: no signals, redirects
// followed within http and https, and the one extra certificate authority the tests' own servers
// are trusted through.
#pragma once

#include <string>

typedef void CURL;

namespace CefStandIn {

// A PEM file of a certificate authority that https requests trust besides the system's.
void setTrustedCertificate(const std::string& caFile);

} // namespace CefStandIn

namespace CurlStandIn {

// Sets the URL and the shared options on a fresh easy handle.
void configureTransfer(CURL* curl, const std::string& url);

} // namespace CurlStandIn

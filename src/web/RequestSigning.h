// Signing of requests to the maker's web services with the device's credentials (the device token
// and its RSA private key): a SHA-256 RSA signature over method, path and query, time stamp, body and
// token, sent in three request headers. A token refresh is signed over its own fixed body.
#pragma once

#include <QByteArray>
#include <string>

#include "platform/cef/CefRequest.h"

namespace Kelvra {
namespace RequestSigning {

void SignRequest(CefRefPtr<CefRequest> request);
void DoSigning(CefRefPtr<CefRequest> request, const QByteArray& token, const QByteArray& signingKey);
bool isTokenRefreshRequest(CefRefPtr<CefRequest> request);
void setTokenRefreshBody(const QByteArray& token, CefRefPtr<CefRequest> request);
void buildCorpus(CefRefPtr<CefRequest> request, const QByteArray& token, const std::string& timeStamp,
                 QByteArray& corpus);
bool getSignatureForCorpus(const QByteArray& signingKey, const QByteArray& corpus, QByteArray& signature);
// The current UTC time as 2017-05-04T12:34:56Z.
std::string timeStampNow();

} // namespace RequestSigning
} // namespace Kelvra

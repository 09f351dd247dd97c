#include "storage/DeviceAuth.h"

#include "native/Util/Logging.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const deviceAuthCategory = "DeviceAuth";
// The browser's handler serves every host of the scheme.
const char* const credentialsUrl = "credentials://device";

int g_requestCounter = 0;

class cleanUpDeviceCredRequestTask : public CefTask {
public:
    cleanUpDeviceCredRequestTask(int requestNumber, QPointer<DeviceAuth> owner)
        : m_requestNumber(requestNumber)
        , m_owner(owner)
    {
    }
    void Execute() override
    {
        if (m_owner)
            m_owner->removePendingRequest(m_requestNumber);
    }

private:
    int m_requestNumber;
    QPointer<DeviceAuth> m_owner;
    IMPLEMENT_REFCOUNTING(cleanUpDeviceCredRequestTask);
};

class dummyClient : public CefURLRequestClient {
public:
    dummyClient(int requestNumber, QPointer<DeviceAuth> owner)
        : m_requestNumber(requestNumber)
        , m_owner(owner)
    {
    }
    ~dummyClient() override { KELVRA_LOG(Logging::INFO, deviceAuthCategory, ""); }

    void OnRequestComplete(CefRefPtr<CefURLRequest>) override
    {
        CefPostTask(TID_RENDERER, new cleanUpDeviceCredRequestTask(m_requestNumber, m_owner));
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void*, std::size_t) override { }
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

private:
    int m_requestNumber;
    // The object may be gone when the request completes; the clean-up then does nothing.
    QPointer<DeviceAuth> m_owner;
    IMPLEMENT_REFCOUNTING(dummyClient);
};

} // namespace

DeviceAuth::DeviceAuth(QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("DeviceAuth"));
}

DeviceAuth::~DeviceAuth() = default;

void DeviceAuth::saveDeviceCredentials(const QString& qvzToken, const QString& signingKey)
{
    KELVRA_LOG(Logging::INFO, deviceAuthCategory, "");
    KELVRA_LOG(Logging::INFO, deviceAuthCategory, "") << "Input qvzToken length: " << qvzToken.length();
    KELVRA_LOG(Logging::INFO, deviceAuthCategory, "") << "Input signingKey length: " << signingKey.length();
    CefRequest::HeaderMap headers;
    headers.emplace(CefString("qvzToken"), CefString(qvzToken.toStdString()));
    headers.emplace(CefString("signingKey"), CefString(signingKey.toStdString()));
    sendCredentialsRequest(headers);
}

void DeviceAuth::clearDeviceCredentials()
{
    KELVRA_LOG(Logging::INFO, deviceAuthCategory, "");
    sendCredentialsRequest({});
}

bool DeviceAuth::hasDeviceCredentials()
{
    return false;
}

QStringList DeviceAuth::getEndpointFilters()
{
    KELVRA_LOG(Logging::WARNING, deviceAuthCategory, "getEndpointFiltersDeprecated");
    return {};
}

void DeviceAuth::setEndpointFilters(const QStringList&)
{
    KELVRA_LOG(Logging::WARNING, deviceAuthCategory, "setEndpointFiltersDeprecated");
}

void DeviceAuth::removePendingRequest(int requestNumber)
{
    m_pendingRequests.remove(requestNumber);
}

void DeviceAuth::sendCredentialsRequest(const CefRequest::HeaderMap& headers)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetMethod("GET");
    request->SetURL(credentialsUrl);
    if (!headers.empty())
        request->SetHeaderMap(headers);
    const int requestNumber = ++g_requestCounter;
    CefRefPtr<CefURLRequest> urlRequest
        = CefURLRequest::Create(request, new dummyClient(requestNumber, this), nullptr);
    if (urlRequest)
        m_pendingRequests.insert(requestNumber, urlRequest);
}

} // namespace Api
} // namespace Kelvra

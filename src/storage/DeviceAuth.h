// The page's device-authentication object: saving and clearing the device's credentials become
// "credentials" requests that the browser process handles. The page never hears how they went.
#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "platform/cef/CefURLRequest.h"

namespace Kelvra {
namespace Api {

class DeviceAuth : public QObject {
    Q_OBJECT

public:
    explicit DeviceAuth(QObject* parent);
    ~DeviceAuth() override;

    Q_INVOKABLE void saveDeviceCredentials(const QString& qvzToken, const QString& signingKey);
    Q_INVOKABLE void clearDeviceCredentials();
    Q_INVOKABLE bool hasDeviceCredentials();
    Q_INVOKABLE QStringList getEndpointFilters();
    Q_INVOKABLE void setEndpointFilters(const QStringList& filters);

    void removePendingRequest(int requestNumber);
    int pendingRequestCount() const { return m_pendingRequests.size(); }

private:
    void sendCredentialsRequest(const CefRequest::HeaderMap& headers);

    QMap<int, CefRefPtr<CefURLRequest>> m_pendingRequests;
};

} // namespace Api
} // namespace Kelvra

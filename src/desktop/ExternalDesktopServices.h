// Requests of the web application that leave the program: open a web address in the user's browser
// or mail program, open a local file with its default application, show a local file in the system's
// file browser. The render process forwards them to the browser process, which performs them.
#pragma once

#include <QString>
#include <QUrl>

#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/cef/CefBase.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class ExternalDesktopServices : public virtual CefBaseRefCounted {
public:
    ~ExternalDesktopServices() override = default;

    virtual void openUrl(const QString& url) = 0;
    virtual void openEncodedUrl(const QString& encodedUrl) = 0;
    virtual void openLocalFileInDefaultApplication(const QString& path) = 0;
    virtual void revealFileInOSExplorer(const QString& path) = 0;

    // The address a percent-encoded text stands for: one Latin-1 byte per character, escapes decoded
    // as UTF-8, read in tolerant mode.
    static QUrl decodedUrl(const QString& encodedUrl);
};

// Render process: each request goes to the browser process as a message.
class RendererExternalDesktopServices : public ExternalDesktopServices {
public:
    void openUrl(const QString& url) override;
    void openEncodedUrl(const QString& encodedUrl) override;
    void openLocalFileInDefaultApplication(const QString& path) override;
    void revealFileInOSExplorer(const QString& path) override;

private:
    IMPLEMENT_REFCOUNTING(RendererExternalDesktopServices);
};

// Browser process: performs the requests, from the page's messages and from the program's own code.
class BrowserExternalDesktopServices : public ExternalDesktopServices {
public:
    BrowserExternalDesktopServices();
    ~BrowserExternalDesktopServices() override;

    void openUrl(const QString& url) override;
    void openEncodedUrl(const QString& encodedUrl) override;
    void openLocalFileInDefaultApplication(const QString& path) override;
    void openQUrl(const QUrl& url);

private:
    std::vector<boost::shared_ptr<Event::Connection>> m_subscriptions;
};

class BrowserExternalDesktopServicesWin : public BrowserExternalDesktopServices {
public:
    void revealFileInOSExplorer(const QString& path) override;

private:
    IMPLEMENT_REFCOUNTING(BrowserExternalDesktopServicesWin);
};

} // namespace Kelvra

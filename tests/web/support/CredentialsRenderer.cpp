// A render process for the tests of the credentials scheme across processes: when its main frame loads
// a page, the page's device-authentication object saves or clears the device's credentials as the
// page's fragment says ("#save:<token>:<signing key>" or "#clear"); other pages do nothing.
#include <string>

#include "platform/cef/CefApp.h"
#include "platform/cef/CefRenderProcessHandler.h"
#include "storage/DeviceAuth.h"

namespace {

class CredentialsPage : public CefRenderProcessHandler {
public:
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context>) override
    {
        const std::string url = frame->GetURL().ToString();
        const std::size_t hash = url.find('#');
        const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash + 1);
        if (fragment == "clear") {
            m_auth.clearDeviceCredentials();
        } else if (fragment.rfind("save:", 0) == 0) {
            const std::size_t colon = fragment.find(':', 5);
            if (colon != std::string::npos)
                m_auth.saveDeviceCredentials(QString::fromStdString(fragment.substr(5, colon - 5)),
                                             QString::fromStdString(fragment.substr(colon + 1)));
        }
    }

private:
    Kelvra::Api::DeviceAuth m_auth{nullptr};
    IMPLEMENT_REFCOUNTING(CredentialsPage);
};

class CredentialsRendererApp : public CefApp {
public:
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return m_page; }

private:
    CefRefPtr<CredentialsPage> m_page = new CredentialsPage();
    IMPLEMENT_REFCOUNTING(CredentialsRendererApp);
};

} // namespace

int main(int argc, char** argv)
{
    CefRefPtr<CredentialsRendererApp> application = new CredentialsRendererApp();
    return CefExecuteProcess(CefMainArgs(argc, argv), application, nullptr);
}

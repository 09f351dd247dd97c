// The browser stand-in's cookie jar as a test sees it: what it sends to a URL, putting a cookie in and
// emptying it, each waiting for the jar's answer on the IO thread. Needs the framework's threads.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/cef/CefCookie.h"

namespace TestSupport {

namespace BrowserCookiesDetail {

constexpr std::chrono::seconds answerDeadline{20};

class Collector : public CefCookieVisitor {
public:
    explicit Collector(std::shared_ptr<std::promise<std::vector<CefCookie>>> done)
        : m_done(std::move(done))
    {
    }
    ~Collector() override { m_done->set_value(m_cookies); }
    bool Visit(const CefCookie& cookie, int, int, bool&) override
    {
        m_cookies.push_back(cookie);
        return true;
    }

private:
    std::shared_ptr<std::promise<std::vector<CefCookie>>> m_done;
    std::vector<CefCookie> m_cookies;
    IMPLEMENT_REFCOUNTING(Collector);
};

class SetAnswer : public CefSetCookieCallback {
public:
    explicit SetAnswer(std::shared_ptr<std::promise<bool>> done)
        : m_done(std::move(done))
    {
    }
    void OnComplete(bool success) override { m_done->set_value(success); }

private:
    std::shared_ptr<std::promise<bool>> m_done;
    IMPLEMENT_REFCOUNTING(SetAnswer);
};

class DeleteAnswer : public CefDeleteCookiesCallback {
public:
    explicit DeleteAnswer(std::shared_ptr<std::promise<int>> done)
        : m_done(std::move(done))
    {
    }
    void OnComplete(int count) override { m_done->set_value(count); }

private:
    std::shared_ptr<std::promise<int>> m_done;
    IMPLEMENT_REFCOUNTING(DeleteAnswer);
};

template <class T> T awaitAnswer(std::future<T>& answer, T fallback)
{
    return answer.wait_for(answerDeadline) == std::future_status::ready ? answer.get() : fallback;
}

} // namespace BrowserCookiesDetail

// What the jar sends to the URL, HttpOnly cookies included.
inline std::vector<CefCookie> browserCookiesFor(const std::string& url)
{
    auto done = std::make_shared<std::promise<std::vector<CefCookie>>>();
    std::future<std::vector<CefCookie>> cookies = done->get_future();
    if (!CefCookieManager::GetGlobalManager(nullptr)->VisitUrlCookies(
            CefString(url), true, new BrowserCookiesDetail::Collector(done)))
        return {};
    return BrowserCookiesDetail::awaitAnswer(cookies, std::vector<CefCookie>());
}

// Whether the jar took the cookie.
inline bool putBrowserCookie(const std::string& url, const CefCookie& cookie)
{
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> taken = done->get_future();
    if (!CefCookieManager::GetGlobalManager(nullptr)->SetCookie(
            CefString(url), cookie, new BrowserCookiesDetail::SetAnswer(done)))
        return false;
    return BrowserCookiesDetail::awaitAnswer(taken, false);
}

inline CefCookie browserCookie(const std::string& name, const std::string& value, const std::string& domain = "",
    const std::string& path = "/")
{
    CefCookie cookie;
    cookie.name = CefString(name);
    cookie.value = CefString(value);
    cookie.domain = CefString(domain);
    cookie.path = CefString(path);
    return cookie;
}

// The number of cookies deleted, -1 without an answer.
inline int emptyBrowserCookies()
{
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> deleted = done->get_future();
    if (!CefCookieManager::GetGlobalManager(nullptr)->DeleteCookies(
            CefString(), CefString(), new BrowserCookiesDetail::DeleteAnswer(done)))
        return -1;
    return BrowserCookiesDetail::awaitAnswer(deleted, -1);
}

} // namespace TestSupport

/*
 * Keeps the browser process's cookies in one process-wide jar and serves them through
 * CefCookieManager. Every manager call posts a closure to the IO thread, and the closure works on
 * CookieJar::instance(), so callbacks and visitors always run there. The jar guards its vector
 * with one mutex. Public methods take the lock themselves, and the Locked helpers expect it held.
 * applyTransfer brings the jar back in step after a transfer library edits a copy of it in
 * cookie-file lines, as produced by fileLines.
 */
#include "platform/cef/CefCookie.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>

#include "platform/cef/CefCookieJar.h"
#include "platform/cef/CefParser.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefUrlText.h"

namespace CefStandIn {

namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;
};

// Fails on unparsable URLs and on URLs without a host, such as file URLs with no authority. The
// host is lower-cased so domain matching ignores case, and an empty path becomes "/".
bool parse(const std::string& url, UrlParts& parts)
{
    CefURLParts cefParts;
    if (!CefParseURL(CefString(url), cefParts))
        return false;
    parts.scheme = CefString(cefParts.scheme).ToString();
    parts.host = CefString(cefParts.host).ToString();
    parts.host = asciiLower(parts.host);
    parts.path = CefString(cefParts.path).ToString();
    if (parts.path.empty())
        parts.path = "/";
    return !parts.host.empty();
}

// A dotted domain covers its bare host and any host ending in the dotted form. For ".example.com",
// "a.example.com" matches, but "badexample.com" does not, because its last 12 characters are
// "dexample.com".
bool domainCovers(const std::string& domain, const std::string& host)
{
    if (domain.empty())
        return false;
    if (domain[0] != '.')
        return host == domain;
    const std::string bare = domain.substr(1);
    return host == bare
        || (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
}

// A prefix match counts only at a segment boundary. Cookie path "/docs" covers "/docs/a", because
// the next character is '/', but not "/docsx". An empty cookie path covers every path.
bool pathCovers(const std::string& cookiePath, const std::string& path)
{
    if (cookiePath.empty() || cookiePath == path)
        return true;
    if (path.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    return cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

bool expired(const CefCookie& cookie)
{
    if (!cookie.has_expires)
        return false;
    std::time_t expiry = 0;
    cef_time_to_timet(&cookie.expires, &expiry);
    return expiry <= std::time(nullptr);
}

// Identity used for replacement and deletion: name, case-insensitive domain and exact path. The
// value and the flags play no part.
bool sameCookie(const CefCookie& a, const CefCookie& b)
{
    return a.name == b.name && asciiLower(a.domain.ToString()) == asciiLower(b.domain.ToString()) && a.path == b.path;
}

// Default path of a URL: its path up to the last slash.
std::string defaultPath(const std::string& path)
{
    // "/a/b/c" gives "/a/b", while "/index.html" (slash at 0) and a path with no slash both give
    // "/".
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Writes the tab-separated cookie-file form: domain, subdomain flag (TRUE when the domain is
// dotted), path, secure flag, expiry in seconds (0 for a session cookie), name, value. HttpOnly
// cookies carry the "#HttpOnly_" prefix on the domain.
std::string fileLine(const CefCookie& cookie)
{
    const std::string domain = cookie.domain.ToString();
    std::time_t expiry = 0;
    if (cookie.has_expires)
        cef_time_to_timet(&cookie.expires, &expiry);
    std::ostringstream line;
    line << (cookie.httponly ? "#HttpOnly_" : "") << domain << '\t' << (!domain.empty() && domain[0] == '.' ? "TRUE" : "FALSE")
         << '\t' << cookie.path.ToString() << '\t' << (cookie.secure ? "TRUE" : "FALSE") << '\t'
         << static_cast<long long>(expiry) << '\t' << cookie.name.ToString() << '\t' << cookie.value.ToString();
    return line.str();
}

bool fromFileLine(std::string line, CefCookie& cookie)
{
    const std::string httpOnlyPrefix = "#HttpOnly_";
    cookie = CefCookie();
    if (line.compare(0, httpOnlyPrefix.size(), httpOnlyPrefix) == 0) {
        cookie.httponly = 1;
        line.erase(0, httpOnlyPrefix.size());
    }
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    // getline yields no field after a final tab, so a line ending in an empty value has six
    // fields, and the empty value is restored here.
    if (fields.size() == 6)
        fields.emplace_back();
    if (fields.size() != 7)
        return false;
    std::string domain = fields[0];
    // The subdomain flag puts the leading dot back, so a round trip through fileLine keeps the
    // cookie's identity for sameCookie.
    if (fields[1] == "TRUE" && !domain.empty() && domain[0] != '.')
        domain = "." + domain;
    cookie.domain = CefString(domain);
    cookie.path = CefString(fields[2]);
    cookie.secure = fields[3] == "TRUE";
    const long long expiry = std::atoll(fields[4].c_str());
    if (expiry != 0) {
        cookie.has_expires = 1;
        cef_time_from_timet(static_cast<std::time_t>(expiry), &cookie.expires);
    }
    cookie.name = CefString(fields[5]);
    cookie.value = CefString(fields[6]);
    // Creation and access times are not in the file form and are set to now. sameCookie ignores
    // them, so erasing by a parsed line still finds the stored cookie.
    cef_time_from_timet(std::time(nullptr), &cookie.creation);
    cookie.last_access = cookie.creation;
    return true;
}

} // namespace

CookieJar& CookieJar::instance()
{
    // Allocated once and never deleted, so no destructor runs at process exit.
    static CookieJar* jar = new CookieJar();
    return *jar;
}

bool CookieJar::set(const std::string& url, CefCookie cookie)
{
    UrlParts parts;
    if (!parse(url, parts) || (cookie.secure && parts.scheme != "https"))
        return false;
    std::string domain = asciiLower(cookie.domain.ToString());
    if (domain.empty()) {
        domain = parts.host;
    } else {
        // A named domain makes a domain cookie.
        if (domain[0] != '.')
            domain = "." + domain;
        if (!domainCovers(domain, parts.host))
            return false;
    }
    cookie.domain = CefString(domain);
    if (cookie.path.empty())
        cookie.path = CefString(defaultPath(parts.path));
    // A creation year of 0 is taken as unset and stamped with the current time.
    if (cookie.creation.year == 0)
        cef_time_from_timet(std::time(nullptr), &cookie.creation);
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces any cookie with the same name, domain and path. An already-expired cookie just
    // removes the stored one, and set still answers true.
    replaceLocked(cookie);
    return true;
}

std::vector<CefCookie> CookieJar::matching(const std::string& url, bool includeHttpOnly)
{
    UrlParts parts;
    std::vector<CefCookie> found;
    if (!parse(url, parts))
        return found;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const CefCookie& cookie : m_cookies) {
        if (expired(cookie) || (cookie.httponly && !includeHttpOnly) || (cookie.secure && parts.scheme != "https"))
            continue;
        if (domainCovers(asciiLower(cookie.domain.ToString()), parts.host) && pathCovers(cookie.path.ToString(), parts.path))
            found.push_back(cookie);
    }
    // Longer paths first, as the web sends them.
    std::stable_sort(found.begin(), found.end(),
                     [](const CefCookie& a, const CefCookie& b) { return a.path.length() > b.path.length(); });
    return found;
}

int CookieJar::remove(const std::string& url, const CefString& name)
{
    // Works on a copy, and erase takes the lock per cookie, because matching and all take the same
    // non-recursive mutex. Matches are counted one per copied cookie.
    std::vector<CefCookie> doomed;
    if (url.empty()) {
        doomed = all();
    } else {
        doomed = matching(url, true);
    }
    int count = 0;
    for (const CefCookie& cookie : doomed) {
        if (!name.empty() && cookie.name != name)
            continue;
        erase(cookie);
        ++count;
    }
    return count;
}

std::vector<CefCookie> CookieJar::all()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<CefCookie> cookies;
    for (const CefCookie& cookie : m_cookies) {
        // Expired cookies stay in the vector but are left out of every result.
        if (!expired(cookie))
            cookies.push_back(cookie);
    }
    return cookies;
}

void CookieJar::erase(const CefCookie& cookie)
{
    std::lock_guard<std::mutex> guard(m_lock);
    eraseLocked(cookie);
}

void CookieJar::eraseLocked(const CefCookie& cookie)
{
    m_cookies.erase(std::remove_if(m_cookies.begin(), m_cookies.end(),
                                   [&](const CefCookie& stored) { return sameCookie(stored, cookie); }),
                    m_cookies.end());
}

void CookieJar::replaceLocked(const CefCookie& cookie)
{
    eraseLocked(cookie);
    if (!expired(cookie))
        m_cookies.push_back(cookie);
}

std::vector<std::string> CookieJar::fileLines(bool secureTransfer)
{
    std::vector<std::string> lines;
    for (const CefCookie& cookie : all()) {
        if (secureTransfer || !cookie.secure)
            lines.push_back(fileLine(cookie));
    }
    return lines;
}

void CookieJar::applyTransfer(const std::vector<std::string>& before, const std::vector<std::string>& after,
                              bool secureTransfer)
{
    // Lines present before and after the transfer are unchanged and skipped. Lines that vanished
    // are erased, and new or altered lines are stored. An altered cookie shows up in both loops,
    // so it is erased and then re-added with its new value.
    const std::set<std::string> kept(after.begin(), after.end());
    const std::set<std::string> sent(before.begin(), before.end());
    for (const std::string& line : before) {
        CefCookie cookie;
        if (!kept.count(line) && fromFileLine(line, cookie))
            erase(cookie);
    }
    for (const std::string& line : after) {
        CefCookie cookie;
        // A plain http transfer is never allowed to add a secure cookie, matching fileLines, which
        // hid secure cookies from it.
        if (sent.count(line) || !fromFileLine(line, cookie) || (cookie.secure && !secureTransfer))
            continue;
        std::lock_guard<std::mutex> guard(m_lock);
        replaceLocked(cookie);
    }
}

} // namespace CefStandIn

// ---- the manager ----------------------------------------------------------------------------------

namespace {

bool onIoThread(std::function<void()> function)
{
    // Answers false when the IO thread is not running, which is how every manager call reports
    // that the browser's threads are missing.
    return CefPostTask(TID_IO, CefCreateClosureTask(std::move(function)));
}

void visit(std::vector<CefCookie> cookies, CefRefPtr<CefCookieVisitor> visitor)
{
    const int total = static_cast<int>(cookies.size());
    for (int count = 0; count < total; ++count) {
        bool deleteCookie = false;
        // Count is zero-based over the snapshot taken before the visit. Deleting erases the live
        // cookie, and the loop stops after the first false.
        const bool goOn = visitor->Visit(cookies[static_cast<std::size_t>(count)], count, total, deleteCookie);
        if (deleteCookie)
            CefStandIn::CookieJar::instance().erase(cookies[static_cast<std::size_t>(count)]);
        if (!goOn)
            break;
    }
}

} // namespace

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager(CefRefPtr<CefCompletionCallback> callback)
{
    static CefCookieManager* manager = [] {
        auto* created = new CefCookieManager();
        // The extra reference keeps the count above zero, so the CefRefPtr handed out never frees
        // the manager.
        created->AddRef(); // the global manager lives as long as the process
        return created;
    }();
    // The manager is ready at once; only the callback is deferred to the IO thread.
    if (callback)
        onIoThread([callback] { callback->OnComplete(); });
    return manager;
}

namespace {

std::atomic<bool>& nextSetCookieRefused()
{
    static std::atomic<bool> refused{false};
    return refused;
}

} // namespace

void CefStandIn::refuseNextSetCookie()
{
    nextSetCookieRefused() = true;
}

bool CefCookieManager::SetCookie(const CefString& url, const CefCookie& cookie, CefRefPtr<CefSetCookieCallback> callback)
{
    // exchange clears the flag in the same step, so only one call is refused even when several
    // race.
    if (nextSetCookieRefused().exchange(false))
        return false;
    const std::string target = url.ToString();
    return onIoThread([target, cookie, callback] {
        const bool success = CefStandIn::CookieJar::instance().set(target, cookie);
        if (callback)
            callback->OnComplete(success);
    });
}

bool CefCookieManager::DeleteCookies(const CefString& url, const CefString& cookieName,
                                     CefRefPtr<CefDeleteCookiesCallback> callback)
{
    const std::string target = url.ToString();
    return onIoThread([target, cookieName, callback] {
        const int deleted = CefStandIn::CookieJar::instance().remove(target, cookieName);
        if (callback)
            callback->OnComplete(deleted);
    });
}

bool CefCookieManager::VisitUrlCookies(const CefString& url, bool includeHttpOnly, CefRefPtr<CefCookieVisitor> visitor)
{
    if (!visitor)
        return false;
    const std::string target = url.ToString();
    // The task holds the only reference of this call, so the visitor goes on the IO thread.
    return onIoThread([target, includeHttpOnly, held = std::move(visitor)]() mutable {
        visit(CefStandIn::CookieJar::instance().matching(target, includeHttpOnly), held);
        held = nullptr; // released when its visit is over
    });
}

bool CefCookieManager::VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor)
{
    if (!visitor)
        return false;
    return onIoThread([held = std::move(visitor)]() mutable {
        // Unlike VisitUrlCookies, HttpOnly cookies are included, since all() filters only expired
        // ones.
        visit(CefStandIn::CookieJar::instance().all(), held);
        held = nullptr;
    });
}

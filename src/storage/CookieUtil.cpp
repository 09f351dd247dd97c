/*
 * Saves the browser's cookies for a URL as a boost text archive in secure storage and adds them
 * back to the global cookie manager later. The store has a persistent copy and a volatile copy.
 * Writes go to the persistent copy first, and reads are served from the volatile copy first.
 * Cookies are collected by a CookieVisitor, which hands them to a signal slot only when the
 * browser releases it. A CookieRefresher runs after cookie deletions finish: it wipes the stored
 * copies and saves what is left. Both reach their CookieUtil through m_self, a shared pointer that
 * the destructor sets to null, so late callbacks find no owner and do nothing. Stored text is read
 * through CookieTextIArchive, which bounds each length it reads by the size of the whole text.
 */
#include "storage/CookieUtil.h"

#include <cstring>
#include <sstream>

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/date_parsing.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <QString>

#include "native/Util/Logging.h"
#include "services/CustomerInfo.h"
#include "storage/SecureStorage.h"

namespace Kelvra {
namespace {

// The text archive of the stored cookies, read like boost's own, except that a string's length
// and a list's count are checked against the text before they are allocated: a damaged store must
// not allocate gigabytes.
class CookieTextIArchive : public boost::archive::text_iarchive_impl<CookieTextIArchive> {
public:
    // textLength is the size of the whole archive text and is the upper bound for every string
    // length and element count read.
    CookieTextIArchive(std::istream& stream, std::size_t textLength)
        : boost::archive::text_iarchive_impl<CookieTextIArchive>(stream, boost::archive::no_header)
        , m_textLength(textLength)
    {
        // The header holds a string: it is read once the bound is set.
        init();
    }

protected:
    // Boost's base archive templates call the protected load overloads below, so they must be
    // friends.
    friend class boost::archive::detail::interface_iarchive<CookieTextIArchive>;
    friend class boost::archive::basic_text_iarchive<CookieTextIArchive>;
    friend class boost::archive::load_access;

    using boost::archive::text_iarchive_impl<CookieTextIArchive>::load;

    // A string is stored as its length, a space, then its bytes. Example: "5 hello" reads size 5,
    // skips the space and reads five bytes. A length larger than the whole text throws before
    // resize allocates.
    void load(std::string& text)
    {
        std::size_t size = 0;
        *this->This() >> size;
        if (size > m_textLength)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
        is.get(); // the separating space
        text.resize(size);
        if (size > 0)
            is.read(&text[0], static_cast<std::streamsize>(size));
    }

    // Every element takes at least a digit and a space of the text: a larger count is damage, and
    // would be reserved before anything is read.
    void load(boost::serialization::collection_size_type& count)
    {
        std::size_t size = 0;
        *this->This() >> size;
        // Example: a 100-character text allows at most 50 elements.
        if (size > m_textLength / 2)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
        count = boost::serialization::collection_size_type(size);
    }

private:
    std::size_t m_textLength;
};

} // namespace
} // namespace Kelvra

// The archive implementation comes from the .ipp files included here, so its templates are
// instantiated for this archive type in this file.
template class boost::archive::detail::archive_serializer_map<Kelvra::CookieTextIArchive>;
template class boost::archive::basic_text_iarchive<Kelvra::CookieTextIArchive>;
template class boost::archive::text_iarchive_impl<Kelvra::CookieTextIArchive>;

namespace boost {
namespace serialization {

// The field order is the stored format: reordering it makes cookies saved earlier unreadable.
template <class Archive> void serialize(Archive& archive, cef_time_t& time, const unsigned int)
{
    archive& time.year;
    archive& time.month;
    archive& time.day_of_week;
    archive& time.day_of_month;
    archive& time.hour;
    archive& time.minute;
    archive& time.second;
    archive& time.millisecond;
}

namespace {

std::string textOf(const CefString& text)
{
    // The copy is built from c_str(), so the text ends at the first NUL byte.
    const std::string utf8 = text.ToString();
    return std::string(utf8.c_str());
}

} // namespace

template <class Archive> void save(Archive& archive, const CefCookie& cookie, const unsigned int)
{
    const std::string name = textOf(cookie.name);
    const std::string value = textOf(cookie.value);
    const std::string path = textOf(cookie.path);
    const std::string domain = textOf(cookie.domain);
    // expires is written only when has_expires is set, and load() reads the flag first to know
    // whether to expect it. The two orders must match.
    archive << name << value << path << cookie.has_expires;
    if (cookie.has_expires)
        archive << cookie.expires;
    archive << domain << cookie.httponly << cookie.last_access << cookie.secure << cookie.creation;
}

template <class Archive> void load(Archive& archive, CefCookie& cookie, const unsigned int)
{
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    archive >> name >> value >> path >> cookie.has_expires;
    if (cookie.has_expires)
        archive >> cookie.expires;
    archive >> domain >> cookie.httponly >> cookie.last_access >> cookie.secure >> cookie.creation;
    cookie.name = CefString(name);
    cookie.value = CefString(value);
    cookie.path = CefString(path);
    cookie.domain = CefString(domain);
}

} // namespace serialization
} // namespace boost

// Routes boost's serialization of CefCookie to the separate save and load functions above.
BOOST_SERIALIZATION_SPLIT_FREE(CefCookie)

namespace Kelvra {

namespace {

const char* const cookieUtilCategory = "CookieUtil";
constexpr int noneState = 1;

const boost::regex& dateExpression()
{
    // Group 3 is the day, 4 a three-letter month name, 5 the year and 6 to 8 the time. Any leading
    // text up to whitespace and anything after the seconds are ignored.
    static const boost::regex expression(
        "^(.*\\s+)?((\\d{1,2})\\s+(\\w{3})\\s+(\\d{4})\\s+(\\d{1,2}):(\\d{1,2}):(\\d{1,2})).*$");
    return expression;
}

// The expiry of a cookie header's date; complete is false when the text gave no whole date.
cef_time_t createDateTime(const std::string& text, bool& complete)
{
    cef_time_t time;
    complete = false;
    boost::smatch match;
    // Text without a match returns with complete still false.
    if (!boost::regex_match(text, match, dateExpression()))
        return time;
    try {
        time.day_of_month = boost::lexical_cast<int>(match[3].str());
        time.year = boost::lexical_cast<int>(match[5].str());
        // An unknown month name throws, which the handlers below catch.
        time.month = boost::date_time::month_str_to_ushort<boost::gregorian::greg_month>(match[4].str());
        time.hour = boost::lexical_cast<int>(match[6].str());
        time.minute = boost::lexical_cast<int>(match[7].str());
        time.second = boost::lexical_cast<int>(match[8].str());
        time.millisecond = 0;
        // Building the date checks that the day exists in that month and year; a day that does not
        // throws, so complete stays false. It also yields day_of_week.
        const boost::gregorian::date date(static_cast<unsigned short>(time.year),
                                          static_cast<unsigned short>(time.month),
                                          static_cast<unsigned short>(time.day_of_month));
        time.day_of_week = date.day_of_week().as_number();
        // Set only after every field has been parsed and the date has been built.
        complete = true;
    } catch (const boost::bad_lexical_cast& error) {
        KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "badLexicalCastException")
            .field("string", QString::fromStdString(text))
            .field("exception", QString::fromLatin1(error.what()));
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "caughtStandardException")
            .field("string", QString::fromStdString(text))
            .field("exception", QString::fromLatin1(error.what()));
    } catch (...) {
        KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "caughtException").field("string", QString::fromStdString(text));
    }
    return time;
}

// Each byte becomes one character.
CefString byteCharacters(const CefString& text)
{
    const std::string utf8 = text.ToString();
    std::u16string characters;
    characters.reserve(utf8.size());
    for (const char byte : utf8)
        characters.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    return CefString(characters);
}

QByteArray bytesOf(const std::string& text)
{
    // All bytes are copied, including any embedded NUL, with the length cast to int.
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

bool sameName(const CefString& a, const CefString& b)
{
    // Names are compared in their UTF-16 form.
    return a.ToString16() == b.ToString16();
}

} // namespace

// ---- refresher and visitor -----------------------------------------------------------------------

CookieUtil::CookieRefresher::CookieRefresher(const CefString& url, const std::shared_ptr<CookieUtil*>& owner)
    : m_url(url)
    , m_owner(owner)
{
}

// Called when a deletion completes; the bool overload below is called for a completed set. Both
// refresh.
void CookieUtil::CookieRefresher::OnComplete(int)
{
    refresh();
}

void CookieUtil::CookieRefresher::OnComplete(bool)
{
    refresh();
}

void CookieUtil::CookieRefresher::refresh()
{
    // Empty or null once the CookieUtil has been destroyed, and then nothing is done.
    const std::shared_ptr<CookieUtil*> owner = m_owner.lock();
    if (!owner || !*owner)
        return;
    (*owner)->deleteCookiesFromStorage();
    (*owner)->refreshCookies(m_url);
}

CookieUtil::CookieVisitor::CookieVisitor(const Signal::slot_type& slot, const std::string& url,
                                         boost::signals2::scoped_connection& connection)
    : m_url(url)
{
    // The caller's scoped_connection owns the link, so the caller can cut delivery before the
    // visitor is released.
    connection = m_signal.connect(slot);
}

CookieUtil::CookieVisitor::CookieVisitor(const Signal::slot_type& slot, const std::string& url)
    : m_url(url)
{
    m_connection = m_signal.connect(slot);
}

CookieUtil::CookieVisitor::~CookieVisitor()
{
    // The collected cookies are delivered once, when the browser releases the visitor.
    // Disconnecting afterwards stops the slot from being called again.
    m_signal(m_cookies, m_url);
    m_signal.disconnect_all_slots();
}

bool CookieUtil::CookieVisitor::Visit(const CefCookie& cookie, int, int, bool& deleteCookie)
{
    m_cookies.push_back(cookie);
    // The cookie stays in the jar, and returning true continues the visit.
    deleteCookie = false;
    return true;
}

// ---- the keeper ---------------------------------------------------------------------------------

CookieUtil::CookieUtil()
    : m_persistentStorage(makePersistentSecureStorage())
    , m_volatileStorage(makeVolatileSecureStorage())
    , m_self(std::make_shared<CookieUtil*>(this))
{
}

// Refreshers and visits still running find a null owner through m_self.
CookieUtil::~CookieUtil()
{
    *m_self = nullptr;
}

std::string CookieUtil::serializeCookies(const std::vector<CefCookie>& cookies)
{
    std::ostringstream stream;
    {
        // The archive is scoped so that its destructor finishes the output before str() is read.
        boost::archive::text_oarchive archive(stream);
        archive << cookies;
    }
    return stream.str();
}

std::vector<CefCookie> CookieUtil::deserializeCookies(const std::string& text)
{
    std::istringstream stream(text);
    // The whole text length bounds every length read from it.
    CookieTextIArchive archive(stream, text.size());
    std::vector<CefCookie> cookies;
    archive >> cookies;
    return cookies;
}

bool CookieUtil::addCookies(const std::vector<CefCookie>& cookies, const CefString& url,
                            CefRefPtr<CefSetCookieCallback> callback)
{
    const std::string urlText = url.ToString();
    KELVRA_LOG(Logging::INFO, cookieUtilCategory, "addingCookies")
        .field("url", QString::fromStdString(urlText))
        .field("num", static_cast<int>(cookies.size()));
    for (const CefCookie& cookie : cookies) {
        const std::string domain = cookie.domain.ToString();
        // The domain check is a plain substring search of the URL text; cookies that fail it are
        // skipped and logged.
        if (urlText.find(domain) == std::string::npos) {
            KELVRA_LOG(Logging::WARNING, cookieUtilCategory, "CookieWrongDomain")
                .field("cookie", QString::fromStdString(cookie.name.ToString()))
                .field("domain", QString::fromStdString(domain));
            continue;
        }
        CefCookieManager::GetGlobalManager(nullptr)->SetCookie(url, cookie, callback);
    }
    // Returns true even when cookies were skipped.
    return true;
}

void CookieUtil::clearCookies(const std::vector<CefString>& names, const CefString& url)
{
    KELVRA_LOG(Logging::INFO, cookieUtilCategory, "") << "Delete cookies in memory";
    // One refresher serves every name, and each completed deletion clears storage and saves the
    // cookies that remain.
    CefRefPtr<CookieRefresher> refresher = new CookieRefresher(url, m_self);
    for (const CefString& name : names)
        CefCookieManager::GetGlobalManager(nullptr)->DeleteCookies(url, name, refresher.get());
    // The authentication state is set at once, without waiting for the deletions to complete.
    CustomerInfo::setAuthenticationState(noneState);
    CustomerInfo::commitChanges();
}

void CookieUtil::getCookie(const CefString& url, const CefString& name, boost::function<void(CefCookie, bool)> callback)
{
    // With an empty URL the callback is never called.
    if (url.empty()) {
        KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "emptyUrl");
        return;
    }
    auto slot = [name, callback](const std::vector<CefCookie>& cookies, const std::string&) {
        for (const CefCookie& cookie : cookies) {
            // The first cookie with a matching name wins; if none matches, the callback gets a
            // default cookie and false.
            if (sameName(cookie.name, name)) {
                callback(cookie, true);
                return;
            }
        }
        callback(CefCookie(), false);
    };
    // The browser holds the only reference: the answer comes when it lets the visitor go.
    CefCookieManager::GetGlobalManager(nullptr)->VisitUrlCookies(url, true, new CookieVisitor(slot, url.ToString()));
}

void CookieUtil::restoreCookies(const CefString& url)
{
    // No callback is passed, so nothing reports when the cookies have been set.
    addCookies(getCookiesFromStorage(), url, nullptr);
}

void CookieUtil::refreshCookies(const CefString& url)
{
    if (url.empty())
        return;
    // The slot holds a raw this. m_refreshConnection is a scoped_connection: a later refresh or
    // the destruction of this object disconnects it before it can run.
    auto slot = [this](const std::vector<CefCookie>& cookies, const std::string& visited) {
        saveCookies(cookies, CefString(visited));
    };
    CefCookieManager::GetGlobalManager(nullptr)->VisitUrlCookies(
        url, true, new CookieVisitor(slot, url.ToString(), m_refreshConnection));
}

void CookieUtil::saveCookies(const std::vector<CefCookie>& cookies, const CefString&)
{
    // An empty visit leaves storage unchanged rather than overwriting the stored cookies.
    if (cookies.empty()) {
        KELVRA_LOG(Logging::TRACE, cookieUtilCategory, "") << "No cookies found in request header";
        return;
    }
    QByteArray text;
    try {
        text = bytesOf(serializeCookies(cookies));
        KELVRA_LOG(Logging::INFO, cookieUtilCategory, "") << "Saving cookie to secure storage";
        // The persistent copy is written first; the volatile copy is updated only after the
        // persistent write succeeds.
        if (m_persistentStorage && m_persistentStorage->saveCookie(text)) {
            // Reads are served from the volatile copy first: it must not keep an older text.
            if (m_volatileStorage && !m_volatileStorage->saveCookie(text))
                m_volatileStorage->deleteCookie();
        } else if (!m_volatileStorage || !m_volatileStorage->saveCookie(text)) {
            // Reached when the persistent write failed and the volatile storage is missing or its
            // write failed too.
            handleSecureStorageWriteFailure(text);
        }
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "Unable to serialize cookies") << error.what();
    }
    // The serialized text is wiped on every path, including after an exception.
    Util::secureRelease(text);
}

void CookieUtil::handleSecureStorageWriteFailure(const QByteArray& text)
{
    KELVRA_LOG(Logging::INFO, cookieUtilCategory, "") << "Saving cookies to backup volatile secure storage";
    // The backup storage replaces the volatile storage for all later reads and writes.
    m_volatileStorage = makeBackupVolatileSecureStorage();
    if (!m_volatileStorage->saveCookie(text))
        KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "cookiesNotStored");
}

std::vector<CefCookie> CookieUtil::getCookiesFromStorage()
{
    KELVRA_LOG(Logging::INFO, cookieUtilCategory, "") << "Get cookies from secure storage";
    QByteArray text;
    // The volatile copy is read first.
    if (m_volatileStorage)
        m_volatileStorage->getCookie(text);
    if (text.isEmpty()) {
        KELVRA_LOG(Logging::TRACE, cookieUtilCategory, "") << "Could not find cookie in volatile storage, checking persistent storage";
        // Any leftover bytes are wiped before the persistent copy is read into the same buffer.
        Util::secureClear(text);
        if (m_persistentStorage)
            m_persistentStorage->getCookie(text);
        if (!text.isEmpty()) {
            KELVRA_LOG(Logging::TRACE, cookieUtilCategory, "") << "Found cookie in persistent storage.  Saving to volatile.";
            // The persistent text is copied up so that the next read is served from the volatile
            // copy.
            if (m_volatileStorage)
                m_volatileStorage->saveCookie(text);
        } else {
            KELVRA_LOG(Logging::INFO, cookieUtilCategory, "") << "Could not find cookie. qvzLength: " << text.size();
        }
    }
    std::vector<CefCookie> cookies;
    if (!text.isEmpty()) {
        try {
            // The text is used up to its first NUL byte, and that length bounds the archive read.
            cookies = deserializeCookies(std::string(text.constData(), std::strlen(text.constData())));
        } catch (const std::exception& error) {
            KELVRA_LOG(Logging::ERROR, cookieUtilCategory, "Unable to read cookies") << error.what();
            // Half-read records are not handed to the jar.
            cookies.clear();
            // The damaged text is removed from both storages so it is not read again.
            deleteCookiesFromStorage();
        }
    }
    Util::secureRelease(text);
    return cookies;
}

void CookieUtil::deleteCookiesFromStorage()
{
    KELVRA_LOG(Logging::INFO, cookieUtilCategory, "") << "Delete cookies from secure storage";
    // Each storage that exists is cleared.
    if (m_persistentStorage)
        m_persistentStorage->deleteCookie();
    if (m_volatileStorage)
        m_volatileStorage->deleteCookie();
}

CefCookie CookieUtil::createCookie(const CefString& name, const CefString& value, const CefString& path,
                                   const CefString& expires, const CefString& domain, bool httponly, bool secure)
{
    CefCookie cookie;
    // CEF keeps these flags as ints.
    cookie.httponly = httponly ? 1 : 0;
    cookie.secure = secure ? 1 : 0;
    // Each byte of the header text becomes one character, as in byteCharacters().
    cookie.name = byteCharacters(name);
    cookie.value = byteCharacters(value);
    cookie.path = byteCharacters(path);
    cookie.domain = byteCharacters(domain);
    // With an empty expires, no expiry is written into the cookie.
    if (!expires.empty()) {
        bool complete = false;
        cookie.expires = createDateTime(expires.ToString(), complete);
        // Without a whole date the cookie is kept for the session rather than expired at once.
        cookie.has_expires = complete ? 1 : 0;
    }
    return cookie;
}

} // namespace Kelvra

#include "platform/cef/CefParser.h"

#include <QString>
#include <QUrl>

namespace {

CefString fromQString(const QString& text)
{
    return CefString(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

} // namespace

bool CefParseURL(const CefString& url, CefURLParts& parts)
{
    parts = CefURLParts();
    const QString text = QString::fromUtf16(url.c_str(), static_cast<int>(url.length()));
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative())
        return false;
    parts.spec = fromQString(parsed.toString(QUrl::FullyEncoded));
    parts.scheme = fromQString(parsed.scheme());
    parts.username = fromQString(parsed.userName(QUrl::FullyEncoded));
    parts.password = fromQString(parsed.password(QUrl::FullyEncoded));
    parts.host = fromQString(parsed.host(QUrl::FullyEncoded));
    if (parsed.port() >= 0)
        parts.port = fromQString(QString::number(parsed.port()));
    if (!parsed.host().isEmpty()) {
        QString origin = parsed.scheme() + "://" + parsed.host(QUrl::FullyEncoded);
        if (parsed.port() >= 0)
            origin += ":" + QString::number(parsed.port());
        parts.origin = fromQString(origin + "/");
    }
    parts.path = fromQString(parsed.path(QUrl::FullyEncoded));
    parts.query = fromQString(parsed.query(QUrl::FullyEncoded));
    parts.fragment = fromQString(parsed.fragment(QUrl::FullyEncoded));
    return true;
}

bool CefCreateURL(const CefURLParts& parts, CefString& url)
{
    std::u16string text = parts.spec.ToString16();
    if (text.empty()) {
        if (parts.scheme.empty() || parts.host.empty())
            return false;
        text = parts.scheme.ToString16() + u"://";
        if (!parts.username.empty()) {
            text += parts.username.ToString16();
            if (!parts.password.empty())
                text += u":" + parts.password.ToString16();
            text += u"@";
        }
        text += parts.host.ToString16();
        if (!parts.port.empty())
            text += u":" + parts.port.ToString16();
        const std::u16string path = parts.path.ToString16();
        text += path.empty() || path[0] != u'/' ? u"/" + path : path;
        if (!parts.query.empty())
            text += u"?" + parts.query.ToString16();
        if (!parts.fragment.empty())
            text += u"#" + parts.fragment.ToString16();
    }
    const QUrl parsed(QString::fromUtf16(text.c_str(), static_cast<int>(text.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative())
        return false;
    url = CefString(text);
    return true;
}

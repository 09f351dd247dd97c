/*
 * Parses and builds URLs with QUrl and maps MIME types and extensions, converting between
 * CefString's UTF-16 and QString. Parsing is strict and rejects relative URLs. Building is
 * tolerant, escapes raw characters, and takes a full spec before the separate parts.
 */
#include "platform/cef/CefParser.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <utility>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace {

CefString fromQString(const QString& text)
{
    // Both string types hold UTF-16, so the code units are copied as they are, with no
    // re-encoding.
    return CefString(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

QString toQString(const CefString& text)
{
    return QString::fromUtf16(text.c_str(), static_cast<int>(text.length()));
}

// The URL text that the parts spell, before canonicalisation.
QString composeUrl(const CefURLParts& parts)
{
    QString text = toQString(parts.scheme) + "://";
    if (!parts.username.empty()) {
        text += toQString(parts.username);
        if (!parts.password.empty())
            text += ":" + toQString(parts.password);
        text += "@";
    }
    text += toQString(parts.host);
    if (!parts.port.empty())
        text += ":" + toQString(parts.port);
    const QString path = toQString(parts.path);
    // A path without a leading slash gets one, so the host and the path stay separate.
    text += path.startsWith('/') ? path : "/" + path;
    if (!parts.query.empty())
        text += "?" + toQString(parts.query);
    if (!parts.fragment.empty())
        text += "#" + toQString(parts.fragment);
    return text;
}

} // namespace

bool CefParseURL(const CefString& url, CefURLParts& parts)
{
    parts = CefURLParts();
    const QUrl parsed(toQString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative())
        return false;
    parts.spec = fromQString(parsed.toString(QUrl::FullyEncoded));
    parts.scheme = fromQString(parsed.scheme());
    parts.username = fromQString(parsed.userName(QUrl::FullyEncoded));
    parts.password = fromQString(parsed.password(QUrl::FullyEncoded));
    parts.host = fromQString(parsed.host(QUrl::FullyEncoded));
    // QUrl reports -1 when no port is given, and then port stays empty.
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
    QString text;
    // A non-empty spec wins over the separate parts; otherwise both scheme and host are needed.
    if (!parts.spec.empty())
        text = toQString(parts.spec);
    else if (!parts.scheme.empty() && !parts.host.empty())
        text = composeUrl(parts);
    else
        return false;
    // Tolerant, as the framework's canonicaliser is: characters that a URL may not hold raw are escaped.
    const QUrl built(text, QUrl::TolerantMode);
    if (!built.isValid() || built.isRelative())
        return false;
    url = fromQString(built.toString(QUrl::FullyEncoded));
    return true;
}

void CefGetExtensionsForMimeType(const CefString& mime_type, std::vector<CefString>& extensions)
{
    const QMimeType type = QMimeDatabase().mimeTypeForName(toQString(mime_type));
    // An unknown type leaves the vector untouched. Known suffixes are appended, not replaced.
    if (!type.isValid())
        return;
    for (const QString& suffix : type.suffixes())
        extensions.push_back(fromQString(suffix));
}

CefString CefGetMimeType(const CefString& extension)
{
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html"},      {"htm", "text/html"},        {"js", "application/javascript"},
        {"css", "text/css"},        {"png", "image/png"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},     {"webp", "image/webp"},      {"svg", "image/svg+xml"},
        {"woff", "font/woff"},      {"eot", "application/vnd.ms-fontobject"}, {"ttf", "font/ttf"},
        {"json", "application/json"}, {"m3u8", "application/x-mpegURL"},
    };
    // The lookup ignores case, so "PNG" gives "image/png". An extension not in the table gives an
    // empty string.
    const QString wanted = toQString(extension).toLower();
    for (const auto& entry : table) {
        if (wanted == QLatin1String(entry.first))
            return CefString(entry.second);
    }
    return CefString();
}

#include "media/scan/iTunesPrefsXMLParser.h"

#include <QByteArray>
#include <QString>

#include <boost/filesystem/path.hpp>

#include "media/scan/XMLFileReader.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

const char* const iTunesPrefsXMLParserCategory = "iTunesPrefsXMLParser";
const QString locationKey = QStringLiteral("iTunes Library XML Location:1");

// Once the key's text is seen, the element after it holds the location, which the preferences file
// spreads over several indented lines: each chunk is trimmed before it is collected.
class LocationHandler : public XMLFileHandler {
public:
    void startElement(const QString&) override { m_elementText.clear(); }

    void characterData(const QString& chunk) override
    {
        m_elementText += chunk;
        if (m_found) {
            const QString trimmed = chunk.trimmed();
            if (!trimmed.isEmpty())
                m_data += trimmed.toLatin1();
        } else if (m_elementText == locationKey) {
            m_found = true;
        }
    }

    // The key's own end keeps the flag, so that the value element after it is collected.
    void endElement(const QString& name) override
    {
        if (m_found && name != QLatin1String("key"))
            m_found = false;
    }

    const QByteArray& data() const { return m_data; }

private:
    bool m_found = false;
    QByteArray m_data;
    QString m_elementText;
};

// The bytes as UTF-16 code units, little-endian; an odd last byte is no whole unit and is dropped.
Foundation::StringImpl fromUtf16LittleEndian(const QByteArray& bytes)
{
    Foundation::StringImpl text;
    text.reserve(bytes.size() / 2);
    for (int index = 0; index + 1 < bytes.size(); index += 2) {
        text += static_cast<char16_t>(
            static_cast<unsigned char>(bytes[index]) | (static_cast<unsigned char>(bytes[index + 1]) << 8));
    }
    return text;
}

} // namespace

iTunesPrefsXMLParser::iTunesPrefsXMLParser(const Foundation::StringImpl& prefsFilePath)
{
    parseXMLFile(prefsFilePath);
}

void iTunesPrefsXMLParser::parseXMLFile(const Foundation::StringImpl& path)
{
    if (!Foundation::FileSystem::exists(boost::filesystem::path(Foundation::toUtf8(path))))
        return;
    LocationHandler handler;
    const XMLFileReadResult read = readXMLFile(path, handler);
    if (read.outcome == XMLFileReadResult::OpenFailed) {
        KELVRA_LOG(Logging::ERROR, iTunesPrefsXMLParserCategory, "iTunesPrefsFileOpenFailed");
        return;
    }
    if (read.outcome == XMLFileReadResult::ParseError) {
        // What was collected before the error is still used.
        KELVRA_LOG(Logging::ERROR, iTunesPrefsXMLParserCategory, "iTunesPrefsXMLParseError")
                .field("errorCode", read.errorCode)
                .field("lineNumber", static_cast<qulonglong>(read.lineNumber))
            << "iTunes Library XML parse error";
    }
    if (handler.data().isEmpty()) {
        KELVRA_LOG(Logging::INFO, iTunesPrefsXMLParserCategory, "iTunesLibraryXMLLocationNotFoundInPrefsFile");
        return;
    }
    KELVRA_LOG(Logging::INFO, iTunesPrefsXMLParserCategory, "iTunesLibraryXMLLocationFoundInPrefsFile");
    const QByteArray base64 = handler.data().trimmed();
    KELVRA_LOG(Logging::TRACE, iTunesPrefsXMLParserCategory, "")
        << "iTunes Library XML filePath from prefs (Base64): " << QString::fromLatin1(base64);
    const Foundation::StringImpl libraryPath = fromUtf16LittleEndian(QByteArray::fromBase64(base64));
    KELVRA_LOG(Logging::DEBUG, iTunesPrefsXMLParserCategory, "")
        << "Final iTunes Library XML filePath from prefs (Base64 decoded): " << libraryPath;
    if (Foundation::FileSystem::exists(boost::filesystem::path(Foundation::toUtf8(libraryPath))))
        m_libraryXMLPath = libraryPath;
    else
        KELVRA_LOG(Logging::INFO, iTunesPrefsXMLParserCategory, "iTunesLibraryXMLLocationFromPrefsFileNotFound");
}

} // namespace Kelvra

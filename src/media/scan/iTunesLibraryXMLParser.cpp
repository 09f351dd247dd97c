/*
 * Pulls the music folder and the application version out of the library XML file by streaming it
 * through readXMLFile with a handler that watches for two key texts. parseXMLFile resolves the
 * path, reads the file and logs open or parse failures. Only on a clean read does it copy what the
 * handler collected into the two members that the getters return. The constructor runs it once,
 * and a later call changes the members only when its read succeeds.
 */
#include "media/scan/iTunesLibraryXMLParser.h"

#include <string>

#include <QString>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "media/scan/XMLFileReader.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

const char* const iTunesLibraryXMLParserCategory = "iTunesLibraryXMLParser";

// The value element after the key "Music Folder" or "Application Version" is collected; the parser may
// split its text into chunks, each of which is trimmed.
class TopLevelValuesHandler : public XMLFileHandler {
public:
    // Each new element starts its text afresh, so m_elementText holds only the text of the current
    // element, gathered across chunks.
    void startElement(const QString&) override { m_elementText.clear(); }

    void characterData(const QString& chunk) override
    {
        // A key is matched on the whole accumulated element text, so a key split over chunks still
        // matches once its last chunk arrives. Once a flag is set, every later chunk goes through
        // appendTrimmed until a non-key element ends, and that includes whitespace between
        // elements.
        m_elementText += chunk;
        if (m_inMusicFolder)
            appendTrimmed(m_musicFolder, chunk);
        else if (m_inVersion)
            appendTrimmed(m_version, chunk);
        else if (m_elementText == QLatin1String("Music Folder"))
            m_inMusicFolder = true;
        else if (m_elementText == QLatin1String("Application Version"))
            m_inVersion = true;
    }

    // The key's own end keeps the flag, so that the value element after it is collected.
    void endElement(const QString& name) override
    {
        if (name == QLatin1String("key"))
            return;
        if (m_inMusicFolder)
            m_inMusicFolder = false;
        else
            m_inVersion = false;
    }

    const QString& musicFolder() const { return m_musicFolder; }
    const QString& version() const { return m_version; }

private:
    // Whitespace-only chunks, such as the indentation between elements, add nothing, and each kept
    // chunk is joined to the previous one with no separator.
    static void appendTrimmed(QString& text, const QString& chunk)
    {
        const QString trimmed = chunk.trimmed();
        if (!trimmed.isEmpty())
            text += trimmed;
    }

    bool m_inMusicFolder = false;
    bool m_inVersion = false;
    QString m_musicFolder;
    QString m_version;
    QString m_elementText;
};

} // namespace

iTunesLibraryXMLParser::iTunesLibraryXMLParser(const Foundation::StringImpl& libraryFilePath)
{
    parseXMLFile(libraryFilePath);
}

void iTunesLibraryXMLParser::parseXMLFile(const Foundation::StringImpl& path)
{
    boost::system::error_code error;
    // The error_code overload reports a path that cannot be resolved through error instead of
    // throwing. The path is logged before that check, so the log line appears even on failure.
    const boost::filesystem::path canonical = boost::filesystem::canonical(Foundation::toUtf8(path), error);
    KELVRA_LOG(Logging::INFO, iTunesLibraryXMLParserCategory, "") << "iTunes Library XML filePath: \"" << canonical.string() << "\"";
    if (error || !Foundation::FileSystem::exists(canonical))
        return;
    TopLevelValuesHandler handler;
    // The canonical path goes back to the wide form that readXMLFile takes, and readXMLFile
    // converts it to UTF-8 again to open it.
    const XMLFileReadResult read = readXMLFile(Foundation::toWide(canonical.string()), handler);
    if (read.outcome == XMLFileReadResult::OpenFailed) {
        KELVRA_LOG(Logging::INFO, iTunesLibraryXMLParserCategory, "iTunesLibraryXMLOpenFailed") << "Cannot open iTunes Library XML";
        return;
    }
    if (read.outcome == XMLFileReadResult::ParseError) {
        KELVRA_LOG(Logging::ERROR, iTunesLibraryXMLParserCategory, "iTunesExportPathXMLParseError")
                .field("errorCode", read.errorCode)
                .field("lineNumber", static_cast<qulonglong>(read.lineNumber))
            << "iTunes Export Path parse error";
        return;
    }
    m_musicFolder = handler.musicFolder().toStdU16String();
    m_applicationVersion = handler.version().toStdU16String();
}

} // namespace Kelvra

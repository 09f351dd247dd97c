/*
 * Reads a settings file that another program left under the user's home folder into a map from key
 * to text. The constructor runs parseVqjSettings, which takes the bytes from readSettingsFile and
 * passes them to parseSettingsText. There an Expat parser drives three callbacks that share one
 * ParseState: a start element sets the key, character data fills in its value, and an end element
 * clears the key.
 */
#include "desktop/VqjSettingsParser.h"

#include <expat.h>

#include <QDir>
#include <QFile>

#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const vqjSettingsParserCategory = "VqjSettingsParser";

// currentKey is empty outside a setting element, so text found there is ignored; firstPiece makes
// the next piece replace the value instead of extending it; settings points at the map owned by
// parseSettingsText and is used only during its parse.
struct ParseState {
    QString currentKey;
    bool firstPiece = false;
    QVariantMap* settings = nullptr;
};

// A "setting" element names its key; the last "key" attribute counts.
void XMLCALL onStartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    auto* state = static_cast<ParseState*>(userData);
    if (QString::fromUtf16(name) != QLatin1String("setting"))
        return;
    // Expat passes the attributes as name/value pairs ended by a null name, which is why the loop
    // steps by two.
    for (const XML_Char** attribute = attributes; attribute && attribute[0]; attribute += 2) {
        if (QString::fromUtf16(attribute[0]) == QLatin1String("key"))
            state->currentKey = QString::fromUtf16(attribute[1]);
    }
    state->firstPiece = true;
}

// The parser may hand one element's text over in several pieces (around an entity reference or a
// line break): the pieces of one element make its value together, and a later element of the same
// key replaces it.
void XMLCALL onCharacterData(void* userData, const XML_Char* text, int length)
{
    auto* state = static_cast<ParseState*>(userData);
    if (state->currentKey.isEmpty() || length <= 0)
        return;
    const QString piece = QString::fromUtf16(text, length);
    // For example, the text "a&amp;b" may arrive as "a", "&" and "b", and the stored value grows
    // from "a" to "a&" to "a&b".
    if (state->firstPiece)
        state->settings->insert(state->currentKey, piece);
    else
        state->settings->insert(state->currentKey, state->settings->value(state->currentKey).toString() + piece);
    state->firstPiece = false;
}

void XMLCALL onEndElement(void* userData, const XML_Char*)
{
    // The end of any element clears the key, not only the end of a setting element.
    static_cast<ParseState*>(userData)->currentKey.clear();
}

} // namespace

VqjSettingsParser::VqjSettingsParser()
{
    parseVqjSettings();
}

QStringList VqjSettingsParser::candidateFiles()
{
    // Static, so the home path is read once, on the first call, and kept for the rest of the run.
    static const QStringList candidates{
        QDir::homePath() + QStringLiteral("/AppData/Roaming/Orvane/Corlisk/Settings.xml"),
        QDir::homePath() + QStringLiteral("/Application Data/Orvane/Corlisk/Settings.xml"),
    };
    return candidates;
}

QByteArray VqjSettingsParser::readSettingsFile()
{
    for (const QString& candidate : candidateFiles()) {
        if (!QFile::exists(candidate))
            continue;
        QFile file(candidate);
        // A file that exists but cannot be opened ends the search with empty bytes; later
        // candidates are not tried.
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        const QByteArray bytes = file.readAll();
        // A file whose first byte is zero yields empty bytes, which parseVqjSettings logs as no
        // settings found.
        const int zero = bytes.indexOf('\0');
        return zero < 0 ? bytes : bytes.left(zero);
    }
    return QByteArray();
}

void VqjSettingsParser::parseVqjSettings()
{
    const QByteArray text = readSettingsFile();
    if (text.isEmpty()) {
        KELVRA_LOG(Logging::INFO, vqjSettingsParserCategory, "noVqjSettingFound");
        return;
    }
    m_settings = parseSettingsText(text);
}

QVariantMap VqjSettingsParser::parseSettingsText(const QByteArray& text)
{
    QVariantMap settings;
    ParseState state;
    state.settings = &settings;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &onStartElement, &onEndElement);
    XML_SetCharacterDataHandler(parser, &onCharacterData);
    // The whole text goes in one final call. On an error the callbacks have already run, so the
    // map holds everything before the bad spot.
    if (XML_Parse(parser, text.constData(), text.size(), 1) == XML_STATUS_ERROR) {
        KELVRA_LOG(Logging::WARNING, vqjSettingsParserCategory, "VqjSettingsParseError")
            .field("errorCode", static_cast<int>(XML_GetErrorCode(parser)));
    }
    XML_ParserFree(parser);
    return settings;
}

} // namespace Kelvra

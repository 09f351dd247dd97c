/*
 * Reads one XML file through Expat in 1024-byte blocks and turns Expat's C callbacks into calls on
 * an XMLFileHandler. readXMLFile creates the parser with the handler as its user data, and the
 * three free callbacks cast that pointer back and convert Expat's UTF-16 text to QString. Reading
 * stops at the end of the file or at the first error, whose code and line go into the result.
 */
#include "media/scan/XMLFileReader.h"

#include <fstream>
#include <memory>
#include <string>

#include <expat.h>

#include "native/Util/FileSystem.h"
#include "native/Util/Strings.h"

#include <boost/filesystem/path.hpp>

// The callbacks reinterpret XML_Char text as char16_t, which is only sound when Expat's character
// is two bytes wide.
static_assert(sizeof(XML_Char) == sizeof(char16_t), "the readers need Expat's UTF-16 build (XML_UNICODE)");

namespace Kelvra {

namespace {

constexpr std::streamsize blockBytes = 1024;

// The default length of -1 reads up to a terminating null, which is how element names arrive.
// Character data has no terminator and comes with its length.
QString toQString(const XML_Char* text, int length = -1)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length);
}

void XMLCALL onStartElement(void* userData, const XML_Char* name, const XML_Char**)
{
    static_cast<XMLFileHandler*>(userData)->startElement(toQString(name));
}

void XMLCALL onEndElement(void* userData, const XML_Char* name)
{
    static_cast<XMLFileHandler*>(userData)->endElement(toQString(name));
}

void XMLCALL onCharacterData(void* userData, const XML_Char* text, int length)
{
    static_cast<XMLFileHandler*>(userData)->characterData(toQString(text, length));
}

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

} // namespace

XMLFileReadResult readXMLFile(const Foundation::StringImpl& path, XMLFileHandler& handler)
{
    XMLFileReadResult result;
    const std::string localPath = Foundation::toUtf8(path);
    std::ifstream stream(localPath, std::ios::in);
    if (!stream.is_open() || Foundation::FileSystem::isDirectory(boost::filesystem::path(localPath))) {
        result.outcome = XMLFileReadResult::OpenFailed;
        return result;
    }
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        result.outcome = XMLFileReadResult::ParseError;
        result.errorCode = XML_ERROR_NO_MEMORY;
        return result;
    }
    XML_SetUserData(parser.get(), &handler);
    XML_SetElementHandler(parser.get(), &onStartElement, &onEndElement);
    XML_SetCharacterDataHandler(parser.get(), &onCharacterData);
    char block[blockBytes];
    for (;;) {
        stream.read(block, blockBytes);
        // A read error ends the file as its end does; the parser then reports what is missing.
        const bool final = !stream;
        // gcount is what the last read actually delivered, so a short last block is passed at its
        // true size. A file whose size is a multiple of 1024 ends with one empty final call.
        if (XML_Parse(parser.get(), block, static_cast<int>(stream.gcount()), final) == XML_STATUS_ERROR) {
            result.outcome = XMLFileReadResult::ParseError;
            result.errorCode = static_cast<int>(XML_GetErrorCode(parser.get()));
            result.lineNumber = XML_GetCurrentLineNumber(parser.get());
            return result;
        }
        if (final)
            return result;
    }
}

} // namespace Kelvra

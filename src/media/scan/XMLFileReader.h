// Feeds one XML file to Expat (its UTF-16 build) in blocks of 1024 bytes, so that a large file is never
// held whole in memory, and hands element names and text to a handler as QStrings.
#pragma once

#include <cstdint>

#include <QString>

#include "native/Util/StringImpl.h"

namespace Kelvra {

class XMLFileHandler {
public:
    virtual ~XMLFileHandler() = default;
    virtual void startElement(const QString& name) = 0;
    virtual void endElement(const QString& name) = 0;
    // The parser may split one element's text into several chunks.
    virtual void characterData(const QString& chunk) = 0;
};

struct XMLFileReadResult {
    enum Outcome { Read, OpenFailed, ParseError };
    Outcome outcome = Read;
    // Expat's error code and the line it stopped on, for ParseError.
    int errorCode = 0;
    std::uint64_t lineNumber = 0;
};

// Reads until the end of the file or the first parse error. A folder counts as a file that cannot be
// opened: a stream opens on it here but can read nothing.
XMLFileReadResult readXMLFile(const Foundation::StringImpl& path, XMLFileHandler& handler);

} // namespace Kelvra

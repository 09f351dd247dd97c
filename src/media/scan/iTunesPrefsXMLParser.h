// Finds the iTunes library XML file through the iTunes preferences file, which names it under the key
// "iTunes Library XML Location:1" as base64 of the path in UTF-16 little-endian.
#pragma once

#include "native/Util/StringImpl.h"

namespace Kelvra {

class iTunesPrefsXMLParser {
public:
    // Reads the preferences file at once.
    explicit iTunesPrefsXMLParser(const Foundation::StringImpl& prefsFilePath);

    void parseXMLFile(const Foundation::StringImpl& path);
    // The library file named by the preferences, when it exists; else empty.
    const Foundation::StringImpl& getLibraryXMLPath() const { return m_libraryXMLPath; }

private:
    Foundation::StringImpl m_libraryXMLPath;
};

} // namespace Kelvra

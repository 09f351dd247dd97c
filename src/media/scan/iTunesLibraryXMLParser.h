// Reads the two top-level values of the iTunes library XML file that the export to iTunes needs: the
// music folder (a URL text, unchanged) and the application version.
#pragma once

#include "native/Util/StringImpl.h"

namespace Kelvra {

class iTunesLibraryXMLParser {
public:
    // Reads the library file at once.
    explicit iTunesLibraryXMLParser(const Foundation::StringImpl& libraryFilePath);

    void parseXMLFile(const Foundation::StringImpl& path);
    // Both empty unless the whole file was read without error.
    const Foundation::StringImpl& getMusicFolder() const { return m_musicFolder; }
    const Foundation::StringImpl& getApplicationVersion() const { return m_applicationVersion; }

private:
    Foundation::StringImpl m_musicFolder;
    Foundation::StringImpl m_applicationVersion;
};

} // namespace Kelvra

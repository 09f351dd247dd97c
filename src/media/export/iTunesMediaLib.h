// Hands audio files to iTunes by copying them into its automatic-add folder, whose name depends on the
// language of the iTunes installation; finds the iTunes library XML file, tells whether iTunes is
// registered as a media client and counts the library's tracks.
//
// The search for the library file and the automatic-add folder runs once, in the constructor, on the
// constructing thread. Copies run on the framework's IO thread (6) in the browser process, on the
// render thread (7) elsewhere, and the completion of a request is called there.
#pragma once

#include <map>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "media/export/ExportResults.h"
#include "media/scan/XMLFileReader.h"
#include "native/Util/Lock.h"
#include "native/Util/StringImpl.h"
#include "platform/cef/CefBase.h"

namespace Kelvra {
namespace Media {

// The automatic-add folder's names in search order; the first that exists in the music folder wins.
extern const std::vector<Foundation::StringImpl> autoAddFolderNames;

class iTunesMediaLib : public virtual CefBaseRefCounted, private XMLFileHandler {
public:
    iTunesMediaLib();
    ~iTunesMediaLib() override;

    void initialize();
    bool isAvailable() const;
    // Tracks of the library XML with a local ("file:") location; 0 when the file cannot be read.
    int getNumTracks();
    // False, logged, when no automatic-add folder was found; the completion is then never called.
    // Otherwise the copies are queued and true returned; a non-empty id gets one completion.
    bool addAudioFilesToLibrary(
        const ExportFiles& files, const Foundation::StringImpl& requestId, ExportCompletion completion);
    void async_addAudioFilesToLibrary(
        const Foundation::StringImpl& requestId, const ExportFiles& files, const Foundation::StringImpl& exportFolder);
    void completeExport(const Foundation::StringImpl& requestId, const ExportResults& results);

    Foundation::StringImpl parseITunesXMLPath();
    Foundation::StringImpl parseITunesExportPath(const Foundation::StringImpl& libraryPath);

    // Read directly by the scan and the purchase downloads; fixed by the constructor.
    Foundation::StringImpl libraryXmlPath;
    Foundation::StringImpl exportPath;

protected:
    virtual void onStartElement(const Foundation::StringImpl& name);
    virtual void onEndElement(const Foundation::StringImpl& name);
    virtual void onCharacterData(const Foundation::StringImpl& text);
    virtual void onElementComplete(
        const Foundation::StringImpl& path, const Foundation::StringImpl& name, const Foundation::StringImpl& text);

private:
    void startElement(const QString& name) override;
    void endElement(const QString& name) override;
    void characterData(const QString& chunk) override;
    // The thread the copies and the completion run on in this process.
    static int exportThread();

    // Written by the exporting caller, read on the copying thread.
    Foundation::details::BaseLock<boost::mutex> m_completionsLock;
    std::map<Foundation::StringImpl, ExportCompletion> completions;

    Foundation::StringImpl elementText;
    Foundation::StringImpl elementPath;
    bool inTracks = false;
    bool locationSeen = false;
    int trackCount = 0;

    IMPLEMENT_REFCOUNTING(iTunesMediaLib);
};

Foundation::StringImpl checkDefaultiTunesLibraryXMLFile();
// Copies source to destination unless the destination exists; logged on failure.
bool exportCopyFile(const Foundation::StringImpl& source, const Foundation::StringImpl& destination);
// Leading "/" removed; two or more of them become "//".
Foundation::StringImpl normalizeLeadingSlashes(const Foundation::StringImpl& text);

} // namespace Media
} // namespace Kelvra

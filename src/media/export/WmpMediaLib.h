// Hands audio files to the Windows Media Player library through the player's media collection.
// WmpMediaLib finds out whether the player is installed and, when it is, owns the exporter that
// holds the player's COM objects.
//
// The COM objects belong to the apartment of the thread that made them (the constructing thread). An
// export from that thread uses them; an export from any other thread sets up the player in its own
// apartment for the length of the export, so exports succeed from every thread. A failed set-up at
// construction is not retried: every later export then fails file by file.
#pragma once

#include <string>
#include <thread>

#include "media/export/ExportResults.h"
#include "platform/cef/CefBase.h"

class IWMPMediaCollection;

namespace Kelvra {

class WmpExporter : public virtual CefBaseRefCounted {
public:
    explicit WmpExporter(const std::string& componentId);
    ~WmpExporter() override;

    void initialize();
    // Runs on the caller's thread and calls the completion there, when the id is not empty.
    void addAudioFilesToLibrary(
        const Media::ExportFiles& files, const Foundation::StringImpl& requestId, const Media::ExportCompletion& completion);

private:
    Media::ExportResults addFiles(IWMPMediaCollection* collection, const Media::ExportFiles& files);
    Media::ExportResults failAll(const Media::ExportFiles& files);
    Media::ExportResults addFromOtherThread(const Media::ExportFiles& files);

    std::string installedComponentId;
    IWMPMediaCollection* mediaCollection = nullptr;
    bool comInitialized = false;
    std::thread::id m_apartmentThread;

    IMPLEMENT_REFCOUNTING(WmpExporter);
};

namespace Media {

class WmpMediaLib {
public:
    WmpMediaLib();
    ~WmpMediaLib();
    WmpMediaLib(const WmpMediaLib&) = delete;
    WmpMediaLib& operator=(const WmpMediaLib&) = delete;

    bool isAvailable() const;
    // False, logged, without an exporter (the completion is then never called); else true once the
    // export has run.
    bool addAudioFilesToLibrary(
        const ExportFiles& files, const Foundation::StringImpl& requestId, ExportCompletion completion);

    const std::string& componentId() const { return installedComponentId; }

private:
    CefRefPtr<WmpExporter> exporter;
    std::string installedComponentId;
};

} // namespace Media
} // namespace Kelvra

/*
 * Exports audio files into the local media player's library through its COM interfaces.
 * WmpMediaLib reads the registry once for an installed player component and only then makes a
 * WmpExporter. The exporter enters a single-threaded apartment on the constructing thread and
 * keeps the player's media collection. An export on that thread adds the files to the kept
 * collection, and any other thread gets a collection made and released in its own apartment. In
 * both cases a path-to-success map goes to the completion, and without a kept collection every
 * file is reported failed.
 */
#include "media/export/WmpMediaLib.h"

#include <cstring>

#include <QString>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/win/WinMediaPlayer.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinSystemInfo.h"

namespace Kelvra {

namespace {

const char* const libCategory = "WmpMediaLib";
const char* const exporterCategory = "WmpExporter";
const char* const componentKeyPrefix = "Software\\Microsoft\\Active Setup\\Installed Components\\";
// Tried in this order, each wrapped in braces under componentKeyPrefix. The first id with a
// readable, non-empty IsInstalled value becomes the component the exporter creates.
const char* const componentIds[] = {"6BF52A52-394A-11d3-B153-00C04F79FAA6", "22d6f312-b0f6-11d0-94ab-0080c74c7e95"};
const char* const coreInterfaceId = "D84CCA99-CCE2-11d2-9ECC-0000F8085981";
// A value longer than this makes the query fail, and it is then treated like a missing value.
constexpr DWORD valueBufferBytes = 256;

using Foundation::StringImpl;

QString hresultText(HRESULT result)
{
    return QString::fromStdString(WinStandIn::comErrorText(result));
}

// Returns the value's stored text, or empty when the key or value can't be read. The 64-bit
// registry view is requested explicitly.
std::string getBoolKey(const std::string& keyPath, const std::string& valueName)
{
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(
        HKEY_LOCAL_MACHINE, Foundation::toWide(keyPath).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (opened != static_cast<LONG>(ERROR_SUCCESS)) {
        KELVRA_LOG(Logging::WARNING, libCategory, "openRegistryFailed").field("errorCode", opened);
        return std::string();
    }
    // The zeroed buffer and the strnlen cap mean an unterminated value still gives at most 256
    // characters.
    BYTE buffer[valueBufferBytes] = {};
    DWORD size = valueBufferBytes;
    const LONG read = RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, buffer, &size);
    RegCloseKey(key);
    if (read != static_cast<LONG>(ERROR_SUCCESS)) {
        KELVRA_LOG(Logging::WARNING, libCategory, "readRegistryFailed").field("errorCode", read);
        return std::string();
    }
    const char* text = reinterpret_cast<const char*>(buffer);
    return std::string(text, strnlen(text, valueBufferBytes));
}

std::string getInstalledComponentId()
{
    for (const char* id : componentIds) {
        if (!getBoolKey(std::string(componentKeyPrefix) + "{" + id + "}", "IsInstalled").empty())
            return id;
    }
    // Empty means no player was found, which leaves WmpMediaLib without an exporter.
    return std::string();
}

// The player's media collection in the calling thread's apartment, or null (logged).
IWMPMediaCollection* createMediaCollection(const std::string& componentId)
{
    IID coreId{};
    CLSID playerId{};
    // A malformed id is only logged, and the code carries on to CoCreateInstance with whatever was
    // parsed.
    if (UuidFromStringA(reinterpret_cast<const unsigned char*>(coreInterfaceId), &coreId) == RPC_S_INVALID_STRING_UUID)
        KELVRA_LOG(Logging::ERROR, exporterCategory, "badCoreUUID").field("rawUUID", coreInterfaceId);
    if (UuidFromStringA(reinterpret_cast<const unsigned char*>(componentId.c_str()), &playerId)
        == RPC_S_INVALID_STRING_UUID)
        KELVRA_LOG(Logging::ERROR, exporterCategory, "badPlayerUUID").field("rawUUID", QString::fromStdString(componentId));
    void* created = nullptr;
    const HRESULT made = CoCreateInstance(playerId, nullptr, CLSCTX_ALL, coreId, &created);
    if (FAILED(made) || !created) {
        KELVRA_LOG(Logging::ERROR, exporterCategory, "failureSettingUpWMPCOMInterface")
            .field("errorCode", hresultText(made));
        return nullptr;
    }
    // Only the collection is kept; the player's own reference goes once it has been obtained.
    IWMPCore* player = static_cast<IWMPCore*>(created);
    IWMPMediaCollection* collection = nullptr;
    const HRESULT got = player->get_mediaCollection(&collection);
    player->Release();
    if (FAILED(got) || !collection) {
        KELVRA_LOG(Logging::ERROR, exporterCategory, "failureGettingWMPMediaCollection")
            .field("errorCode", hresultText(got));
        // A failing call may still hand back an interface, so it is released here.
        if (collection)
            collection->Release();
        return nullptr;
    }
    return collection;
}

bool initializeCom()
{
    // A thread already in an apartment of this kind gets S_FALSE, which counts as success and
    // still needs a matching CoUninitialize. A thread in another mode fails, and nothing is
    // balanced.
    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(result)) {
        KELVRA_LOG(Logging::WARNING, exporterCategory, "wmpExporterCoInitializeExFailed")
            .field("threadId", Event::Dispatcher::currentThreadId())
            .field("result", result);
        return false;
    }
    return true;
}

bool addOneFile(IWMPMediaCollection* collection, const StringImpl& source)
{
    boost::system::error_code error;
    // canonical needs the file to exist and gives an absolute path. Any error leaves path empty,
    // and the file is reported as not found.
    const boost::filesystem::path canonical = boost::filesystem::canonical(Foundation::toUtf8(source), error);
    const StringImpl path = error ? StringImpl() : Foundation::toWide(canonical.string());
    KELVRA_LOG(Logging::TRACE, exporterCategory, "") << "Exporting file to wmp: " << path;
    if (path.empty()) {
        {
            Logging::LogStream record(KELVRA_LOG_RECORD(Logging::ERROR, exporterCategory, "wmpExportFileNotFound"));
            if (error)
                record.field("errorCode", error.value()).field("errorMessage", QString::fromStdString(error.message()));
            record.field("path", QString::fromStdString(Foundation::toUtf8(source)));
        }
        KELVRA_LOG(Logging::DEBUG, exporterCategory, "")
            << "WMP Export: Could not find file to export to wmp. File: " << source;
        return false;
    }
    BSTR url = SysAllocString(path.c_str());
    IWMPMedia* item = nullptr;
    // Only the HRESULT decides the outcome. The returned item is released at once, and the BSTR is
    // freed either way.
    const HRESULT added = collection->add(url, &item);
    if (item)
        item->Release();
    SysFreeString(url);
    if (SUCCEEDED(added)) {
        KELVRA_LOG(Logging::INFO, exporterCategory, "wmpExportSuccess");
        KELVRA_LOG(Logging::TRACE, exporterCategory, "") << "WMP Export Succeded for file: " << Foundation::quotedPath(path);
        return true;
    }
    KELVRA_LOG(Logging::WARNING, exporterCategory, "wmpExportFailed").field("errorCode", hresultText(added));
    KELVRA_LOG(Logging::TRACE, exporterCategory, "") << "WMP Export Failed for file: " << Foundation::quotedPath(path);
    return false;
}

} // namespace

// The recorded thread owns the apartment in which initialize makes the kept collection.
WmpExporter::WmpExporter(const std::string& componentId)
    : installedComponentId(componentId)
    , m_apartmentThread(std::this_thread::get_id())
{
    initialize();
}

WmpExporter::~WmpExporter()
{
    if (mediaCollection) {
        mediaCollection->Release();
        mediaCollection = nullptr;
    }
    // COM is left on the thread that entered it; another thread's count is not this exporter's.
    if (comInitialized && std::this_thread::get_id() == m_apartmentThread)
        CoUninitialize();
}

void WmpExporter::initialize()
{
    // comInitialized only decides whether the destructor calls CoUninitialize, while
    // mediaCollection decides whether exports can run at all.
    comInitialized = initializeCom();
    mediaCollection = createMediaCollection(installedComponentId);
}

// Every file maps to false, and a file listed twice shares one map entry.
Media::ExportResults WmpExporter::failAll(const Media::ExportFiles& files)
{
    KELVRA_LOG(Logging::ERROR, exporterCategory, "wmpMediaCollectionObjectNull")
        << "WMP media collection object is NULL, fatal error causing exports to fail";
    Media::ExportResults results;
    for (const StringImpl& source : files)
        results[boost::filesystem::path(Foundation::toUtf8(source))] = false;
    return results;
}

Media::ExportResults WmpExporter::addFiles(IWMPMediaCollection* collection, const Media::ExportFiles& files)
{
    Media::ExportResults results;
    // Keys are UTF-8 paths, so a file listed twice is added twice and keeps the later outcome.
    for (const StringImpl& source : files)
        results[boost::filesystem::path(Foundation::toUtf8(source))] = addOneFile(collection, source);
    return results;
}

// The objects made at construction may not be called from here; the player is made again in this
// thread's apartment and let go when the export is done.
Media::ExportResults WmpExporter::addFromOtherThread(const Media::ExportFiles& files)
{
    // COM is left at the end only if this call entered it, keeping the two balanced on this
    // thread.
    const bool initialized = initializeCom();
    IWMPMediaCollection* collection = createMediaCollection(installedComponentId);
    Media::ExportResults results = collection ? addFiles(collection, files) : failAll(files);
    if (collection)
        collection->Release();
    if (initialized)
        CoUninitialize();
    return results;
}

void WmpExporter::addAudioFilesToLibrary(
    const Media::ExportFiles& files, const StringImpl& requestId, const Media::ExportCompletion& completion)
{
    Media::ExportResults results;
    // Without a kept collection all files fail. The constructing thread uses the kept collection,
    // and any other thread makes its own.
    if (!mediaCollection)
        results = failAll(files);
    else if (std::this_thread::get_id() == m_apartmentThread)
        results = addFiles(mediaCollection, files);
    else
        results = addFromOtherThread(files);
    // The completion runs synchronously on the calling thread, and only when both a request id and
    // a callback are given; otherwise the results are dropped.
    if (!requestId.empty() && completion)
        completion(requestId, results);
}

namespace Media {

WmpMediaLib::WmpMediaLib()
    : installedComponentId(getInstalledComponentId())
{
    // No exporter is made when no component id was found, so later exports are refused.
    if (isAvailable())
        exporter = new WmpExporter(installedComponentId);
}

WmpMediaLib::~WmpMediaLib() = default;

bool WmpMediaLib::isAvailable() const
{
    if (!installedComponentId.empty())
        return true;
    // This logs on every call that finds no component.
    KELVRA_LOG(Logging::INFO, libCategory, "wmpNotInstalled");
    KELVRA_LOG(Logging::INFO, libCategory, "") << "The IsInstalled registry key under " << componentKeyPrefix
                                              << " isn't set, flagging WMP as unavailable";
    return false;
}

bool WmpMediaLib::addAudioFilesToLibrary(const ExportFiles& files, const StringImpl& requestId, ExportCompletion completion)
{
    // Without an exporter, false is returned and the completion is never called. With one, true is
    // returned even when every file fails; per-file outcomes go only to the completion.
    if (!exporter) {
        KELVRA_LOG(Logging::ERROR, libCategory, "wmpExportNotSetUp") << "WMP APIs not setup for export.  Export failed.";
        return false;
    }
    exporter->addAudioFilesToLibrary(files, requestId, completion);
    return true;
}

} // namespace Media
} // namespace Kelvra

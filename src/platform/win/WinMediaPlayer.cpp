/*
 * Models the media player's automation objects inside the process. CoCreateInstance checks the
 * thread's COM setup, the class id, the requested interface and two fault switches before it hands
 * out a Player. The player's get_mediaCollection returns a MediaCollection, whose add checks and
 * extends the library file under libraryMutex and returns a Media. Every object derives from
 * Counted, which deletes it when its single reference is released, and from ApartmentObject, which
 * records the thread that made it and keeps the live-object count. SysAllocString and
 * SysFreeString keep a live-string count in the same way, and the WinStandIn accessors at the end
 * read both counts.
 */
#include "platform/win/WinMediaPlayer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"

namespace {

// Raised in each ApartmentObject constructor and lowered in its destructor, so it counts player,
// collection and media objects that have not been released.
std::atomic<int> liveObjects{0};
std::atomic<int> liveStrings{0};
// Atomic because get_mediaCollection reads it without a lock, possibly on another thread than the
// setter.
std::atomic<bool> nullCollection{false};
// Guards both addFaults and the library file. add holds it across its check and its append, so two
// threads adding the same URL cannot both append it.
std::mutex libraryMutex;
// Keyed by the exact URL text, so the match is case-sensitive.
std::map<std::u16string, HRESULT> addFaults;

const char* const playerClassIds[] = {"6BF52A52-394A-11d3-B153-00C04F79FAA6", "22d6f312-b0f6-11d0-94ab-0080c74c7e95"};
const char* const coreInterfaceId = "D84CCA99-CCE2-11d2-9ECC-0000F8085981";

// The status from UuidFromStringA is ignored, so only well-formed texts may be passed here.
GUID guidOf(const char* text)
{
    GUID guid{};
    UuidFromStringA(reinterpret_cast<const unsigned char*>(text), &guid);
    return guid;
}

// Parses each listed id on every call; a match with either id counts.
bool isPlayerClass(const CLSID& classId)
{
    for (const char* id : playerClassIds) {
        if (guidOf(id) == classId)
            return true;
    }
    return false;
}

// -1 marks a character that is not a hexadecimal digit; UuidFromStringA rejects the whole text on
// it.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An object of the apartment of the thread that made it.
class ApartmentObject {
protected:
    ApartmentObject() { ++liveObjects; }
    ~ApartmentObject() { --liveObjects; }
    // Every interface method except Release checks this and returns RPC_E_WRONG_THREAD when it
    // fails.
    bool onOwnThread() const { return std::this_thread::get_id() == m_owner; }

private:
    std::thread::id m_owner = std::this_thread::get_id();
};

template <typename Interface> class Counted : public Interface, protected ApartmentObject {
public:
    unsigned long Release() override
    {
        // The atomic pre-decrement lets exactly one releasing thread see zero and delete. Release
        // does not check the thread, so it works from anywhere.
        const unsigned long left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Starts at one, for the creator's reference. These interfaces have no AddRef, so that
    // reference is the only one.
    std::atomic<unsigned long> m_references{1};
};

// Callers must hold libraryMutex. A missing file reads as an empty library, and blank lines are
// skipped.
std::vector<std::u16string> readLibrary()
{
    std::vector<std::u16string> items;
    std::ifstream in(WinStandIn::mediaPlayerLibraryFile());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            items.push_back(Foundation::toWide(line));
    }
    return items;
}

class Media : public Counted<IWMPMedia> {
public:
    explicit Media(std::u16string url)
        : m_url(std::move(url))
    {
    }
    // Each call allocates a new BSTR, which the caller frees with SysFreeString; until then it
    // counts in liveStrings.
    HRESULT get_sourceURL(BSTR* url) override
    {
        if (!onOwnThread())
            return RPC_E_WRONG_THREAD;
        if (!url)
            return E_POINTER;
        *url = SysAllocString(m_url.c_str());
        return S_OK;
    }

private:
    std::u16string m_url;
};

class MediaCollection : public Counted<IWMPMediaCollection> {
public:
    // Checks run in this order: thread, argument, armed fault, listing. An empty URL gets
    // E_INVALIDARG even when a fault is armed for it, and an armed fault wins even for a URL
    // already listed. A null item only adds to the library.
    HRESULT add(BSTR url, IWMPMedia** item) override
    {
        if (!onOwnThread())
            return RPC_E_WRONG_THREAD;
        if (!url || !*url)
            return E_INVALIDARG;
        const std::u16string text(url);
        std::lock_guard<std::mutex> guard(libraryMutex);
        if (const auto fault = addFaults.find(text); fault != addFaults.end())
            return fault->second;
        if (!isListed(text) && !append(text))
            return E_FAIL;
        if (item)
            *item = new Media(text);
        return S_OK;
    }

private:
    static bool isListed(const std::u16string& url)
    {
        for (const std::u16string& listed : readLibrary()) {
            if (listed == url)
                return true;
        }
        return false;
    }

    // Errors from creating the folder are ignored. Any failure shows up through the stream state
    // after the flush, which add turns into E_FAIL.
    static bool append(const std::u16string& url)
    {
        const std::filesystem::path file(WinStandIn::mediaPlayerLibraryFile());
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        std::ofstream out(file, std::ios::app);
        out << Foundation::toUtf8(url) << '\n';
        return static_cast<bool>(out.flush());
    }
};

class Player : public Counted<IWMPCore> {
public:
    HRESULT get_mediaCollection(IWMPMediaCollection** collection) override
    {
        if (!onOwnThread())
            return RPC_E_WRONG_THREAD;
        if (!collection)
            return E_POINTER;
        *collection = nullptr;
        if (const DWORD fault = WinStandIn::takeFault("IWMPCore::get_mediaCollection"))
            return static_cast<HRESULT>(fault);
        if (!nullCollection)
            *collection = new MediaCollection();
        return S_OK;
    }
};

} // namespace

// The text must be exactly 36 characters. The groups of 8, 4, 4, 4 and 12 digits give 4+2+2+2+6 =
// 16 bytes. Data1 to Data3 are built most significant byte first, and Data4 takes the last 8 bytes
// as they are. For example, "0000000a-0010-..." gives Data1 = 10 and Data2 = 16.
RPC_STATUS UuidFromStringA(const unsigned char* text, GUID* uuid)
{
    static const int groupLengths[] = {8, 4, 4, 4, 12};
    if (!text || !uuid || std::strlen(reinterpret_cast<const char*>(text)) != 36)
        return RPC_S_INVALID_STRING_UUID;
    unsigned char bytes[16];
    int byte = 0;
    const unsigned char* at = text;
    for (int group = 0; group < 5; ++group) {
        // The fixed length and this structure consume exactly 36 characters, so the scan never
        // reads past the text.
        if (group > 0 && *at++ != '-')
            return RPC_S_INVALID_STRING_UUID;
        for (int pair = 0; pair < groupLengths[group] / 2; ++pair, at += 2) {
            const int high = hexValue(at[0]);
            const int low = hexValue(at[1]);
            if (high < 0 || low < 0)
                return RPC_S_INVALID_STRING_UUID;
            bytes[byte++] = static_cast<unsigned char>(high * 16 + low);
        }
    }
    uuid->Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8)
        | bytes[3];
    uuid->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    uuid->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(uuid->Data4, bytes + 8, 8);
    return RPC_S_OK;
}

BSTR SysAllocString(const WCHAR* text)
{
    if (!text)
        return nullptr;
    const std::u16string copy(text);
    BSTR result = new WCHAR[copy.size() + 1];
    copy.copy(result, copy.size());
    result[copy.size()] = u'\0';
    // A null text returns before this line and is never counted.
    ++liveStrings;
    return result;
}

void SysFreeString(BSTR text)
{
    if (!text)
        return;
    delete[] text;
    --liveStrings;
}

HRESULT CoCreateInstance(const CLSID& classId, void* outer, DWORD, const IID& interfaceId, void** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    if (!WinStandIn::comInitializedOnThisThread())
        return CO_E_NOTINITIALIZED;
    if (outer)
        return static_cast<HRESULT>(0x80040110u); // CLASS_E_NOAGGREGATION
    // An unknown class returns here, before the first fault switch, so it does not use up an armed
    // fault. The context argument is not consulted.
    if (!isPlayerClass(classId))
        return REGDB_E_CLASSNOTREG;
    if (const DWORD fault = WinStandIn::takeFault("CoCreateInstance.WMPPlayer"))
        return static_cast<HRESULT>(fault);
    if (!(interfaceId == guidOf(coreInterfaceId)))
        return E_NOINTERFACE;
    if (const DWORD fault = WinStandIn::takeFault("QueryInterface.IWMPCore"))
        return static_cast<HRESULT>(fault);
    *result = static_cast<IWMPCore*>(new Player());
    return S_OK;
}

namespace WinStandIn {

std::string mediaPlayerLibraryFile()
{
    return userConfigFolder() + "/media-player-library";
}

std::vector<std::u16string> mediaPlayerLibraryItems()
{
    std::lock_guard<std::mutex> guard(libraryMutex);
    return readLibrary();
}

void giveNullMediaCollection(bool null)
{
    nullCollection = null;
}

void failMediaPlayerAdd(const std::u16string& url, HRESULT result)
{
    std::lock_guard<std::mutex> guard(libraryMutex);
    // S_OK removes the entry, so add behaves normally for that URL again.
    if (result == S_OK)
        addFaults.erase(url);
    else
        addFaults[url] = result;
}

int liveMediaPlayerObjects()
{
    return liveObjects.load();
}

int liveBstrs()
{
    return liveStrings.load();
}

} // namespace WinStandIn

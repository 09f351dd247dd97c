// The media player's automation objects of the Windows stand-in: GUID texts, BSTRs, creation rules,
// apartments and the library file that additions land in.

#include "platform/win/WinMediaPlayer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win/WinFaults.h"
#include "support/TempHome.h"

namespace {

// Only reinterprets the pointer: the bytes are neither copied nor changed, and the text stays
// owned by the caller.
const unsigned char* text(const char* value)
{
    return reinterpret_cast<const unsigned char*>(value);
}

// A text that does not parse is reported as a test failure naming it, but the test goes on, so
// callers get back whatever the parser left in the result.
GUID guid(const char* value)
{
    GUID result{};
    EXPECT_EQ(UuidFromStringA(text(value), &result), RPC_S_OK) << value;
    return result;
}

const char* const firstPlayer = "6BF52A52-394A-11d3-B153-00C04F79FAA6";
const char* const secondPlayer = "22d6f312-b0f6-11d0-94ab-0080c74c7e95";
const char* const coreInterface = "D84CCA99-CCE2-11d2-9ECC-0000F8085981";

class WinMediaPlayerTest : public TestSupport::TempHomeTest {
protected:
    // Enters a single-threaded apartment on the test thread, and every object created later
    // belongs to it; this is why calls made from another thread are refused further down.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    // COM is left first, then faults are cleared so an armed switch cannot reach the next test,
    // and only then are the live counts checked, so any object or BSTR a test forgot to release
    // shows up here.
    void TearDown() override
    {
        CoUninitialize();
        WinStandIn::clearFaults();
        EXPECT_EQ(WinStandIn::liveMediaPlayerObjects(), 0);
        EXPECT_EQ(WinStandIn::liveBstrs(), 0);
    }

    // Creates a player core, asks it for its media collection and releases the core at once; the
    // caller owns the returned collection and must Release it. Returns null when creation fails,
    // with the failure already recorded.
    IWMPMediaCollection* collection(const char* player = firstPlayer)
    {
        void* core = nullptr;
        EXPECT_EQ(CoCreateInstance(guid(player), nullptr, CLSCTX_ALL, guid(coreInterface), &core), S_OK);
        IWMPMediaCollection* result = nullptr;
        if (core) {
            EXPECT_EQ(static_cast<IWMPCore*>(core)->get_mediaCollection(&result), S_OK);
            static_cast<IWMPCore*>(core)->Release();
        }
        return result;
    }

    // The URL is wrapped in a BSTR only for this call. That BSTR and any returned item are freed
    // before returning, so the live counts checked in TearDown stay balanced; only the HRESULT of
    // add is passed back.
    HRESULT add(IWMPMediaCollection* target, const std::u16string& url)
    {
        BSTR text = SysAllocString(url.c_str());
        IWMPMedia* item = nullptr;
        const HRESULT result = target->add(text, &item);
        if (item)
            item->Release();
        SysFreeString(text);
        return result;
    }
};

TEST_F(WinMediaPlayerTest, UuidTextsAreReadInEitherCaseAndMalformedOnesRejected)
{
    // Letter case is mixed within groups to show that hex digits are read in either case; each
    // expected field is that group's digits read as one number.
    const GUID read = guid("6bf52a52-394A-11D3-b153-00c04f79faa6");
    EXPECT_EQ(read.Data1, 0x6BF52A52u);
    EXPECT_EQ(read.Data2, 0x394A);
    EXPECT_EQ(read.Data3, 0x11D3);
    // The last two groups fill Data4 one byte per digit pair, in the order they appear in the
    // text.
    const unsigned char tail[8] = {0xB1, 0x53, 0x00, 0xC0, 0x4F, 0x79, 0xFA, 0xA6};
    EXPECT_EQ(std::vector<unsigned char>(read.Data4, read.Data4 + 8), std::vector<unsigned char>(tail, tail + 8));
    EXPECT_TRUE(guid(firstPlayer) == read);

    // Rejected in turn: surrounding braces, one digit too few, a character that is not a hex
    // digit, a wrong separator, and empty text.
    for (const char* bad : {"{6BF52A52-394A-11d3-B153-00C04F79FAA6}", "6BF52A52-394A-11d3-B153-00C04F79FAA",
             "6BF52A52-394A-11d3-B153-00C04F79FAAG", "6BF52A52x394A-11d3-B153-00C04F79FAA6", ""}) {
        GUID ignored{};
        EXPECT_EQ(UuidFromStringA(text(bad), &ignored), RPC_S_INVALID_STRING_UUID) << bad;
    }
    GUID ignored{};
    EXPECT_EQ(UuidFromStringA(nullptr, &ignored), RPC_S_INVALID_STRING_UUID);
}

TEST_F(WinMediaPlayerTest, CreationNeedsComAPlayerClassAndTheCoreInterface)
{
    void* object = nullptr;
    // An interface id is no creatable class, so only the player class ids pass this first check.
    EXPECT_EQ(CoCreateInstance(guid(coreInterface), nullptr, CLSCTX_ALL, guid(coreInterface), &object),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(guid(secondPlayer), nullptr, CLSCTX_ALL, guid(firstPlayer), &object), E_NOINTERFACE);
    // Arms a one-shot fault on the core-interface query, so even a valid request fails, and the
    // out pointer must come back null.
    WinStandIn::failNext("QueryInterface.IWMPCore", static_cast<std::uint32_t>(E_NOINTERFACE));
    EXPECT_EQ(CoCreateInstance(guid(secondPlayer), nullptr, CLSCTX_ALL, guid(coreInterface), &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    HRESULT withoutCom = S_OK;
    // A fresh thread has never entered COM, so creation there must fail; the thread is joined
    // before the result is read.
    std::thread([&] {
        void* made = nullptr;
        withoutCom = CoCreateInstance(guid(firstPlayer), nullptr, CLSCTX_ALL, guid(coreInterface), &made);
    }).join();
    EXPECT_EQ(withoutCom, CO_E_NOTINITIALIZED);
}

TEST_F(WinMediaPlayerTest, AddedItemsLandInTheLibraryFileOnce)
{
    IWMPMediaCollection* library = collection(secondPlayer);
    ASSERT_NE(library, nullptr);
    // Adding the same URL again still succeeds but stores nothing new, so the library keeps each
    // URL once, in the order it was first added.
    EXPECT_EQ(add(library, u"/music/a.mp3"), S_OK);
    EXPECT_EQ(add(library, u"/music/b \u00E9.mp3"), S_OK);
    EXPECT_EQ(add(library, u"/music/a.mp3"), S_OK);
    // Fails adds of this one URL only; neither the forced failure nor the empty URL that follows
    // leaves anything in the library.
    WinStandIn::failMediaPlayerAdd(u"/music/c.mp3", E_FAIL);
    EXPECT_EQ(add(library, u"/music/c.mp3"), E_FAIL);
    EXPECT_EQ(add(library, u""), E_INVALIDARG);
    library->Release();
    EXPECT_EQ(WinStandIn::mediaPlayerLibraryItems(), (std::vector<std::u16string>{u"/music/a.mp3", u"/music/b \u00E9.mp3"}));
}

TEST_F(WinMediaPlayerTest, ObjectsAnswerOnlyTheirOwnApartment)
{
    IWMPMediaCollection* library = collection();
    ASSERT_NE(library, nullptr);
    HRESULT fromOtherThread = S_OK;
    // A call from a thread outside the object's apartment gets RPC_E_WRONG_THREAD and writes
    // nothing, while the same call on the owning thread then succeeds.
    std::thread([&] { fromOtherThread = add(library, u"/music/a.mp3"); }).join();
    EXPECT_EQ(fromOtherThread, RPC_E_WRONG_THREAD);
    EXPECT_TRUE(WinStandIn::mediaPlayerLibraryItems().empty());
    EXPECT_EQ(add(library, u"/music/a.mp3"), S_OK);
    library->Release();
}

TEST_F(WinMediaPlayerTest, CollectionFaultsGiveAnErrorOrANullCollection)
{
    void* core = nullptr;
    ASSERT_EQ(CoCreateInstance(guid(firstPlayer), nullptr, CLSCTX_ALL, guid(coreInterface), &core), S_OK);
    IWMPCore* player = static_cast<IWMPCore*>(core);
    IWMPMediaCollection* library = nullptr;
    // The collection getter can fail and leave null, or, with giveNullMediaCollection on, succeed
    // and still give null, so callers must check the pointer even after S_OK.
    WinStandIn::failNext("IWMPCore::get_mediaCollection", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_EQ(player->get_mediaCollection(&library), E_FAIL);
    EXPECT_EQ(library, nullptr);
    WinStandIn::giveNullMediaCollection(true);
    EXPECT_EQ(player->get_mediaCollection(&library), S_OK);
    EXPECT_EQ(library, nullptr);
    // Switched off again before the core is released, so the following tests get real collections.
    WinStandIn::giveNullMediaCollection(false);
    player->Release();
}

} // namespace

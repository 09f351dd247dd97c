// The stored GPU switch: loaded as soon as the local storage is there, taken over once from the old
// settings entry, and stored at every change.

#include "app/Gpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Strings.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Kelvra::Gpu;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;

// Tests the Gpu switch against a temporary home. The fixture makes this a browser process, and
// each test decides whether local storage is initialized and whether the old gpuEnabled settings
// entry exists before Gpu::instance() or a fresh Gpu is read. What the store holds under gpuKey is
// compared byte for byte with archiveOf. A second Gpu object stands for the next start of the
// program.
const StorageKey gpuKey("*", "setting", "GpuProcess", "obj");

// An object whose archive holds one bool and nothing else.
struct OneBool {
    // Its serialize writes the bool alone, so its archive is the exact byte form the tests expect
    // the switch to be stored in.
    bool value = false;
    template <class Archive> void serialize(Archive& archive, unsigned int) { archive& value; }
};

// Builds the expected bytes through the same StorageItem::saveObject path, so the test does not
// depend on the archive format.
std::vector<char> archiveOf(bool value)
{
    StorageItem item(gpuKey);
    item.saveObject(OneBool{value});
    return item.data();
}

class GpuTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // Every test runs as a browser process.
        Kelvra::parseProcessType("--type=browser");
    }

    void setOldSettingsEntry(bool enabled)
    {
        Kelvra::KelvraSettings settings;
        // sync writes the entry out before any Gpu reads the settings.
        settings.setValue("gpuEnabled", enabled);
        settings.sync();
    }

    void makeStorageAvailable()
    {
        // Storage lives under the temporary data home, so each test starts with an empty store.
        ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(tempHome.dataHome() + "/Local Storage")));
    }

    // What the store holds for the switch; false when it holds nothing.
    bool stored(std::vector<char>& data)
    {
        // The result is read straight after each call, so this helper relies on the callback
        // having run by then; if it has not, exists stays false.
        bool exists = false;
        LocalStorage::instance().hasValue(gpuKey, [&](const StorageKey&, bool result) { exists = result; });
        if (!exists)
            return false;
        LocalStorage::instance().getValue(gpuKey, [&](const StorageItem& item) { data = item.data(); });
        return true;
    }

    // A second object of the switch, as the next start of the program would make it.
    bool valueLoadedAgain()
    {
        // Built after storage is initialized, so it must load at once from what was stored.
        Gpu again;
        EXPECT_TRUE(again.isLoaded());
        return again.isEnabled();
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(GpuTest, WaitsForTheStorageWithTheGpuOn)
{
    // Until storage exists the switch reads as enabled but not loaded, and nothing has been
    // written.
    EXPECT_TRUE(Gpu::instance().isEnabled());
    EXPECT_FALSE(Gpu::instance().isLoaded());
    std::vector<char> data;
    EXPECT_FALSE(stored(data));
}

TEST_F(GpuTest, FreshInstallationStoresTheGpuOn)
{
    makeStorageAvailable();

    EXPECT_TRUE(Gpu::instance().isLoaded());
    EXPECT_TRUE(Gpu::instance().isEnabled());
    std::vector<char> data;
    ASSERT_TRUE(stored(data)) << "the first load must store the value";
    EXPECT_EQ(data, archiveOf(true));
    EXPECT_TRUE(valueLoadedAgain());
}

TEST_F(GpuTest, OldSettingsEntryIsTakenOverWhenNothingIsStored)
{
    setOldSettingsEntry(false);

    makeStorageAvailable();

    EXPECT_TRUE(Gpu::instance().isLoaded());
    EXPECT_FALSE(Gpu::instance().isEnabled());
    std::vector<char> data;
    ASSERT_TRUE(stored(data));
    EXPECT_EQ(data, archiveOf(false));
    EXPECT_FALSE(valueLoadedAgain());
    EXPECT_TRUE(Kelvra::KelvraSettings().contains("gpuEnabled")) << "the old entry stays in place";
}

TEST_F(GpuTest, StoredValueWinsOverTheOldSettingsEntry)
{
    makeStorageAvailable();
    ASSERT_TRUE(Gpu::instance().isEnabled());

    // The old entry is written after the store already holds true, and the new object must still
    // load true.
    setOldSettingsEntry(false);

    EXPECT_TRUE(valueLoadedAgain());
}

TEST_F(GpuTest, ChangesAreStoredAtOnce)
{
    makeStorageAvailable();

    Gpu::instance().setEnabled(false);
    EXPECT_FALSE(Gpu::instance().isEnabled());
    std::vector<char> data;
    ASSERT_TRUE(stored(data));
    EXPECT_EQ(data, archiveOf(false));
    EXPECT_FALSE(valueLoadedAgain());

    Gpu::instance().setEnabled(true);
    EXPECT_TRUE(Gpu::instance().isEnabled());
    EXPECT_TRUE(valueLoadedAgain());
}

TEST_F(GpuTest, UnreadableStoredStateFallsBackToTheSettings)
{
    makeStorageAvailable();
    bool written = false;
    // Four bytes that do not form a OneBool archive, so loading them cannot succeed.
    LocalStorage::instance().setValue(StorageItem(gpuKey, std::vector<char>{'n', 'o', 'p', 'e'}),
                                      [&](const StorageKey&, bool result) { written = result; });
    ASSERT_TRUE(written);
    setOldSettingsEntry(false);

    // The unreadable value gives way to the settings entry (false), which is then written back in
    // proper form.
    EXPECT_FALSE(valueLoadedAgain());
    std::vector<char> data;
    ASSERT_TRUE(stored(data));
    EXPECT_EQ(data, archiveOf(false));
}

} // namespace

// "Marketplace" as the page calls it: its three functions with their argument checks, the "settings"
// and "strings" properties and their refills, over the built-in marketplace table.
#include "bridge/MarketplaceApiObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "bridge/JSONCefV8Parser.h"
#include "bridge/JSONUtils.h"
#include "bridge/UpdateDispatcher.h"
#include "desktop/Internationalization.h"
#include "native/Util/Event/Broker.h"
#include "services/MarketplaceSettings.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using TestSupport::keysOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each test gets its own ApiObject, bound to the page context in SetUp and released in TearDown.
// Every call the module makes to the page's onUpdate function is recorded in updates, so tests can
// see which properties were refilled and in what order.
class MarketplaceApiObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Logs are captured before anything else runs, so records written during binding are kept
        // too.
        logs = TestSupport::captureLogs();
        // The texts are the current locale's; the settings come up (and announce their table) first.
        Kelvra::Internationalization::instance().setCurrentLocale(u"en_US");
        Kelvra::MarketplaceSettings::instance();
        // The callback is attached before bindToContext, so the two fills made at binding land in
        // updates; the first test expects exactly those two.
        Kelvra::JS::UpdateDispatcher::instance().attachCallback(page.function("onUpdate", updates));
        script = api->bindToContext(page.browser, page.frame, page.context);
        // A fatal failure here skips the test body, so the tests can read members off script
        // without checking it again.
        ASSERT_TRUE(script && script->IsObject());
    }
    // Release takes the same browser, frame and context that binding used.
    void TearDown() override { api->releaseContext(page.browser, page.frame, page.context); }

    // Calls a function of the module as the page does; null when it threw.
    CefRefPtr<CefV8Value> callFromPage(const char* name, const CefV8ValueList& arguments = {})
    {
        return page.call(script->GetValue(name), arguments, script);
    }

    std::vector<std::string> updateTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& call : updates->calls)
            texts.push_back(call.arguments.empty() ? "<none>" : call.arguments[0]->GetStringValue().ToString());
        return texts;
    }

    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<TestSupport::RecordingHandler> updates;
    // A new object per fixture instance, so no binding state carries over from one test to the
    // next.
    CefRefPtr<Kelvra::Marketplace::ApiObject> api = new Kelvra::Marketplace::ApiObject();
    // The module object returned by binding; the properties and functions are read off it.
    CefRefPtr<CefV8Value> script;
};

TEST_F(MarketplaceApiObjectTest, ModuleOffersThreeFunctionsAndTwoProperties)
{
    EXPECT_EQ(api->name().ToString(), "Marketplace");
    EXPECT_THAT(keysOf(script), UnorderedElementsAre("getMarketplaceData", "isSupported", "getCountriesByMarketplace",
                                    "settings", "strings"));
    // Each property object carries an "_id" member, and onUpdate receives the same name when that
    // property is refilled.
    EXPECT_EQ(script->GetValue("settings")->GetValue("_id")->GetStringValue().ToString(), "_marketplaceSettings");
    EXPECT_EQ(script->GetValue("strings")->GetValue("_id")->GetStringValue().ToString(), "_strings");
    EXPECT_THAT(updateTexts(), ElementsAre("_marketplaceSettings", "_strings")) << "filled once at binding";
}

// The cases show the accepted shapes. isSupported takes exactly one string, getMarketplaceData
// takes two strings, and getCountriesByMarketplace takes none. A wrong type or a wrong count takes
// the same failure path.
TEST_F(MarketplaceApiObjectTest, WrongArgumentsThrowAndAnswerFalse)
{
    struct Case {
        const char* function;
        CefV8ValueList arguments;
    };
    const Case cases[] = {
        {"isSupported", {CefV8Value::CreateInt(1)}},
        {"isSupported", {}},
        {"isSupported", {CefV8Value::CreateString("a"), CefV8Value::CreateString("b")}},
        {"getMarketplaceData", {CefV8Value::CreateString("M")}},
        {"getMarketplaceData", {CefV8Value::CreateString("M"), CefV8Value::CreateInt(2)}},
        {"getCountriesByMarketplace", {CefV8Value::CreateInt(1)}},
    };
    for (const Case& c : cases) {
        // Names the function and its argument count in any failure message, e.g. "isSupported with
        // 2".
        SCOPED_TRACE(std::string(c.function) + " with " + std::to_string(c.arguments.size()));
        // Cleared per case, so the single record expected below belongs to this call alone.
        logs->clear();
        CefRefPtr<CefV8Value> function = script->GetValue(c.function);
        EXPECT_FALSE(page.call(function, c.arguments, script));
        ASSERT_TRUE(function->HasException());
        // The message is compared verbatim, including the "Uncaught Error: " prefix.
        EXPECT_EQ(function->GetException()->GetMessage().ToString(), "Uncaught Error: incorrectArguments");
        const auto records = logs->withEvent("incorrectArguments");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "Marketplace_API");
        // The logged field is the qualified JSObject name plus the script function name, e.g.
        // "Kelvra::Marketplace::JSObject::isSupported".
        EXPECT_EQ(records[0].field("function"),
            TestSupport::asFieldValue(std::string("Kelvra::Marketplace::JSObject::") + c.function));
        // Three cases call isSupported in a row; without clearing, HasException would already hold
        // before the next call.
        function->ClearException();
    }
}

TEST_F(MarketplaceApiObjectTest, SupportAndDataOfEntries)
{
    // Of these keys only "default" is supported; the empty string and an unknown key both answer
    // false.
    const std::pair<const char*, bool> keys[] = {{"default", true}, {"", false}, {"no such key", false}};
    for (const auto& key : keys) {
        CefRefPtr<CefV8Value> result = callFromPage("isSupported", {CefV8Value::CreateString(key.first)});
        ASSERT_TRUE(result && result->IsBool()) << key.first;
        EXPECT_EQ(result->GetBoolValue(), key.second) << key.first;
    }

    CefRefPtr<CefV8Value> data
        = callFromPage("getMarketplaceData", {CefV8Value::CreateString("nope"), CefV8Value::CreateString("nowhere")});
    ASSERT_TRUE(data && data->IsObject());
    // The whole JSON text is compared, so an unknown pair yields exactly the default entry, with
    // no member added or missing.
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(data), Kelvra::MarketplaceSettings::getTerritoryObject("", "default").writeJson())
        << "the default entry alone";
    ASSERT_TRUE(data->GetValue("features")->IsObject());
    EXPECT_TRUE(data->GetValue("features")->GetValue("fetchRemoteConfig")->GetBoolValue());
}

TEST_F(MarketplaceApiObjectTest, CountriesOfTheBuiltInMarketplacesInCodeOrder)
{
    CefRefPtr<CefV8Value> list = callFromPage("getCountriesByMarketplace");
    ASSERT_TRUE(list && list->IsArray());
    // Ten marketplaces; each one has exactly the two members in the order checked below, and a
    // non-empty id.
    ASSERT_EQ(list->GetArrayLength(), 10);
    std::vector<int> sizes;
    for (int i = 0; i < list->GetArrayLength(); ++i) {
        CefRefPtr<CefV8Value> marketplace = list->GetValue(i);
        EXPECT_THAT(keysOf(marketplace), ElementsAre("marketplaceId", "countryNameList"));
        EXPECT_FALSE(marketplace->GetValue("marketplaceId")->GetStringValue().empty());
        CefRefPtr<CefV8Value> countries = marketplace->GetValue("countryNameList");
        sizes.push_back(countries->GetArrayLength());
        std::vector<std::string> codes;
        for (int c = 0; c < countries->GetArrayLength(); ++c) {
            EXPECT_THAT(keysOf(countries->GetValue(c)), ElementsAre("countryName", "musicTerritory"));
            codes.push_back(countries->GetValue(c)->GetValue("musicTerritory")->GetStringValue().ToString());
        }
        // Codes are compared as strings; a list with one code passes trivially.
        EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    }
    // Sizes are sorted before comparing, so only the multiset of list lengths is fixed, not which
    // marketplace has which. The lengths sum to 7 + 2 + 16 + 21 = 46 countries.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2, 16, 21}));
}

TEST_F(MarketplaceApiObjectTest, PropertiesAreRefilledOnTheirTopicsEvenWhenNothingChanged)
{
    CefRefPtr<CefV8Value> settings = script->GetValue("settings");
    CefRefPtr<CefV8Value> strings = script->GetValue("strings");
    // Before any remote merge this is false; the merge at the end of this test turns it true.
    EXPECT_FALSE(settings->GetValue("syncedWithRemote")->GetBoolValue());
    EXPECT_TRUE(settings->GetValue("urls")->IsObject());
    ASSERT_TRUE(strings->GetValue("App_Name")->IsString());
    EXPECT_EQ(strings->GetValue("App_Name")->GetStringValue().ToString(), "Orvane%20Music") << "still encoded";
    // Both key lists are taken once. After each refill the same objects, fetched before any
    // refill, must still hold the same names in the same order, so the refill works in place.
    const std::vector<std::string> settingsKeys = keysOf(settings);
    const std::vector<std::string> stringKeys = keysOf(strings);

    struct Case {
        const char* topic;
        std::vector<std::string> updates;
    };
    // The customer and settings topics refill both properties, settings first; a locale update
    // refills only strings.
    const Case cases[] = {
        {"CustomerInfo.MusicTerritory", {"_marketplaceSettings", "_strings"}},
        {"CustomerInfo.MarketPlaceId", {"_marketplaceSettings", "_strings"}},
        {"MarketplaceSettings.All", {"_marketplaceSettings", "_strings"}},
        {"Internationalization.update", {"_strings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        updates->calls.clear();
        Kelvra::Event::publish(c.topic, {});
        // Waits until at least the expected number of calls has arrived, and fails if pumping
        // gives up first.
        ASSERT_TRUE(page.pumpUntil([&] { return updates->calls.size() >= c.updates.size(); }));
        // Pumps 50 ms more with a condition that never holds, so any extra refill shows up in the
        // exact comparison below.
        page.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(updateTexts(), c.updates);
        EXPECT_EQ(keysOf(settings), settingsKeys);
        EXPECT_EQ(keysOf(strings), stringKeys);
        EXPECT_EQ(settings->GetValue("_id")->GetStringValue().ToString(), "_marketplaceSettings");
    }

    // A merged remote configuration shows.
    updates->calls.clear();
    // An empty configuration is enough; the merge alone triggers both refills and flips
    // syncedWithRemote.
    Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({}, true);
    ASSERT_TRUE(page.pumpUntil([&] { return updates->calls.size() >= 2; }));
    EXPECT_TRUE(settings->GetValue("syncedWithRemote")->GetBoolValue());
}

struct MarketplaceRenderKind {
    // Parses a command-line-style switch so that the process counts as a renderer.
    MarketplaceRenderKind() { Kelvra::parseProcessType("--type=renderer"); }
};

TEST(MarketplaceApiObjectBeforeTheMirror, PropertiesHoldTheirEmptyShapes)
{
    // Constructed first, so the process type is set before the page and the object exist.
    MarketplaceRenderKind kind;
    TestSupport::RenderPage page;
    CefRefPtr<Kelvra::Marketplace::ApiObject> api = new Kelvra::Marketplace::ApiObject();
    // Unlike the fixture, this test sets no locale, creates no settings instance and attaches no
    // onUpdate callback.
    CefRefPtr<CefV8Value> script = api->bindToContext(page.browser, page.frame, page.context);
    ASSERT_TRUE(script);
    CefRefPtr<CefV8Value> settings = script->GetValue("settings");
    EXPECT_THAT(keysOf(settings), UnorderedElementsAre("urls", "features", "syncedWithRemote"));
    EXPECT_THAT(keysOf(settings->GetValue("urls")), ::testing::IsEmpty());
    EXPECT_THAT(keysOf(settings->GetValue("features")), ::testing::IsEmpty());
    EXPECT_FALSE(settings->GetValue("syncedWithRemote")->GetBoolValue());
    EXPECT_THAT(keysOf(script->GetValue("strings")), ::testing::IsEmpty());
    // "_id" is readable here, yet keysOf reported no keys above, so keysOf does not list it.
    EXPECT_EQ(script->GetValue("strings")->GetValue("_id")->GetStringValue().ToString(), "_strings");
    // There is no fixture here, so the binding is released by hand.
    api->releaseContext(page.browser, page.frame, page.context);
}

TEST(StringMapJson, OneObjectOfStringMembersInKeyOrder)
{
    EXPECT_EQ(Kelvra::writeStringMapJson({}), "{}");
    EXPECT_EQ(Kelvra::writeStringMapJson({{u"b", u"2"}, {u"a", u"x\"\u00e9"}, {u"A", u""}}),
        "{\"A\":\"\",\"a\":\"x\\\"\xC3\xA9\",\"b\":\"2\"}");
}

// The script objects' deletion, which the refills rely on.
TEST(V8DeleteValue, KeysGoUnlessUndeletableAndArrayIndexesLeaveHoles)
{
    // The page is kept for the whole test so that V8 values can be created inside its context.
    TestSupport::RenderPage page;
    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    object->SetValue("plain", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    object->SetValue("kept", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_DONTDELETE);
    EXPECT_TRUE(object->DeleteValue("plain"));
    EXPECT_FALSE(object->HasValue("plain"));
    // A key marked DONTDELETE makes DeleteValue answer false and keeps its value, here 2.
    EXPECT_FALSE(object->DeleteValue("kept"));
    EXPECT_TRUE(object->HasValue("kept"));
    EXPECT_EQ(object->GetValue("kept")->GetIntValue(), 2);

    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(3);
    for (int i = 0; i < 3; ++i)
        array->SetValue(i, CefV8Value::CreateInt(i * 10));
    // Deleting index 1 leaves the length at 3 and a hole at 1, and nothing shifts down: index 2
    // still holds 20.
    EXPECT_TRUE(array->DeleteValue(1));
    EXPECT_EQ(array->GetArrayLength(), 3);
    EXPECT_TRUE(array->GetValue(1)->IsUndefined());
    EXPECT_EQ(array->GetValue(2)->GetIntValue(), 20);
}

} // namespace

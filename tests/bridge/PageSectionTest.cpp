// Page sections: the browser-side store and section against a recording peer at the pipe, and the
// render-side section in a render page.
#include "bridge/JSPageSection.h"
#include "bridge/PageSection.h"
#include "bridge/PageSectionStoreInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "bridge/CollectionProxyInterface.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "storage/ContentCache.h"
#include "bridge/UpdateDispatcher.h"
#include "bridge/JSONCefV8Parser.h"
#include "library/MultiPageItemsMessageInterface.h"
#include "support/LogCapture.h"
#include "support/PipePeer.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::ViewModel::PageSection;
using Kelvra::ViewModel::PageSectionStoreInterface;

// Every reader below sends a message with this name after the code under test has run. Messages on
// the pipe keep their order, so once this one arrives, everything the code under test sent is
// already in hand.
const char* const pageSectionEndMarker = "EndOfPageSectionTestMessages";

// A section with one member of its own and a settable see-all count.
class PageSectionOfTest : public PageSection {
public:
    // The base gets the name "Name " + id, so id s gives the "name":"Name s" the section texts
    // expect. The fixed true shows up in those texts as "itemsAreDismissable":true. ownsCacheEntry
    // is passed through, and the caching test sets it to see the entry go when the section is
    // destroyed.
    PageSectionOfTest(const std::u16string& id, const std::u16string& type, bool ownsCacheEntry = false)
        : PageSection(id, type, u"Name " + id, true, ownsCacheEntry)
    {
    }
    // Returned by seeAllCount. In the section-text rows the count appears in the text for 7 and -2
    // and is absent for 0.
    int count = 0;

protected:
    // The expected texts show this member written after itemsAreDismissable and before
    // seeAllCount, items and contentInfo.
    void writeSectionFields(Kelvra::JS::JSONWriter& writer) override
    {
        writer.Key("own");
        writer.Int(1);
    }
    int seeAllCount() override { return count; }
};

// One message the browser side sent: its name and its first argument as text, so tests can compare
// whole bodies as strings.
struct PageSectionSent {
    std::string name;
    std::string body;
};

class PageSectionStoreTest : public TestSupport::TempHomeTest {
protected:
    // The router is initialised before the peer connects. If the pipe is not up within five
    // seconds the test stops here rather than timing out later in receive.
    void SetUp() override
    {
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(peer.connect(5s));
    }

    // What the program sent before the marker, each as its name and its dictionary's text.
    std::vector<PageSectionSent> sentUntilMarker()
    {
        // The marker is sent through the same router as the code under test, so it queues behind
        // everything the code under test already sent.
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), pageSectionEndMarker);
        std::vector<PageSectionSent> sent;
        for (;;) {
            // A null message means ten seconds passed without the marker. The test fails but still
            // returns what arrived, so later expectations can show the partial list.
            CefRefPtr<CefProcessMessage> message = peer.receive(10s);
            if (!message) {
                ADD_FAILURE() << "no end marker";
                return sent;
            }
            const std::string name = message->GetName().ToString();
            if (name == pageSectionEndMarker)
                return sent;
            // A section update carries its JSON text as a string under "Object", which is kept as
            // it is. Any other body, including a store dictionary, is rendered by describe; an
            // empty dictionary gives "{}".
            CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
            std::string text;
            if (body && body->GetType("Object") == VTYPE_STRING)
                text = body->GetString("Object").ToString();
            else
                text = IpcTest::describe(message->GetArgumentList()->GetValue(0));
            sent.push_back({name, text});
        }
    }

    TestSupport::PipePeer peer;
};

// Only the names, in arrival order, for tests that check the order of messages and not their
// bodies.
std::vector<std::string> namesOfSent(const std::vector<PageSectionSent>& sent)
{
    std::vector<std::string> names;
    for (const auto& entry : sent)
        names.push_back(entry.name);
    return names;
}

TEST_F(PageSectionStoreTest, AddRemoveAndClearSendTheirDictionaries)
{
    // The page name becomes the suffix of every message name this store sends, as in
    // AddSection_songBrowsePage below.
    PageSectionStoreInterface store("songBrowsePage", Kelvra::Event::VIEWMODEL_THREAD);
    auto section = std::make_shared<PageSectionOfTest>(u"s1", u"TopHits");
    // Index 2 is accepted on an empty store and is echoed unchanged in both the add and the remove
    // dictionaries, so the store passes the index through as given.
    ASSERT_TRUE(store.addSection(2, section, "album"));
    ASSERT_TRUE(store.addSection(0, std::make_shared<PageSectionOfTest>(u"s2", u"x"), "album"));
    EXPECT_EQ(store.countSectionsOfContentType("album"), 2);
    // Content types are compared exactly: "Album" matches neither section added as "album".
    EXPECT_EQ(store.countSectionsOfContentType("Album"), 0);
    EXPECT_EQ(store.getSection(u"s1"), section);
    EXPECT_FALSE(store.getSection(u"s3"));
    ASSERT_TRUE(store.removeSection(u"s1"));
    EXPECT_FALSE(store.hasSection(u"s1"));
    ASSERT_TRUE(store.clearSections());
    EXPECT_FALSE(store.hasSection(u"s2"));

    const std::vector<PageSectionSent> sent = sentUntilMarker();
    // Two adds, one remove and one clear, in call order. Clearing the one remaining section sends
    // a single ClearSections message and no RemoveSection for s2.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].name, "PageSectionStoreInterface_AddSection_songBrowsePage");
    CefRefPtr<CefDictionaryValue> expected = CefDictionaryValue::Create();
    expected->SetString("id", "s1");
    // The section was made with type "TopHits" and the dictionary carries "tophits", so the store
    // lowercases the type.
    expected->SetString("type", "tophits");
    expected->SetInt("index", 2);
    expected->SetString("contentType", "album");
    CefRefPtr<CefValue> expectedValue = CefValue::Create();
    expectedValue->SetDictionary(expected);
    EXPECT_EQ(sent[0].body, IpcTest::describe(expectedValue));
    // The remove dictionary repeats the id, index and content type given at add time but has no
    // type key.
    CefRefPtr<CefDictionaryValue> removed = CefDictionaryValue::Create();
    removed->SetString("id", "s1");
    removed->SetInt("index", 2);
    removed->SetString("contentType", "album");
    CefRefPtr<CefValue> removedValue = CefValue::Create();
    removedValue->SetDictionary(removed);
    EXPECT_EQ(sent[2].body, IpcTest::describe(removedValue));
    EXPECT_EQ(sent[3].body, "{}");
    EXPECT_EQ(sent[2].name, "PageSectionStoreInterface_RemoveSection_songBrowsePage");
    EXPECT_EQ(sent[3].name, "PageSectionStoreInterface_ClearSections_songBrowsePage");
}

TEST_F(PageSectionStoreTest, RefusedOperationsLogAndSendNothing)
{
    const auto log = TestSupport::captureLogs();
    PageSectionStoreInterface store("page", Kelvra::Event::VIEWMODEL_THREAD);
    // Clearing an empty store, removing an unknown id and updating an unknown id each log one
    // event and send nothing. The two bool calls return false.
    EXPECT_FALSE(store.clearSections());
    EXPECT_FALSE(store.removeSection(u"none"));
    store.updateSection(u"none", "[]", u"New", u"", u"0", u"", u"");
    auto first = std::make_shared<PageSectionOfTest>(u"a", u"t");
    ASSERT_TRUE(store.addSection(1, first, "c1"));
    // A second section with an id already present is refused even though its type, index and
    // content type differ. The first section stays, and content type c1 still counts one.
    EXPECT_FALSE(store.addSection(5, std::make_shared<PageSectionOfTest>(u"a", u"u"), "c2"));
    EXPECT_EQ(store.getSection(u"a"), first);
    EXPECT_EQ(store.countSectionsOfContentType("c1"), 1);

    EXPECT_EQ(namesOfSent(sentUntilMarker()),
              (std::vector<std::string>{"PageSectionStoreInterface_AddSection_page"}));
    // The four refusals log in call order under the store's log category, one named event each.
    const std::vector<std::string> events = log->events("ViewModel_PageSectionStoreInterface");
    EXPECT_EQ(events, (std::vector<std::string>{"clearSectionsCalledForEmptySectionList",
                                                "removeSectionCalledForNonExistentSection",
                                                "updateSectionCalledForNonExistentSectionId",
                                                "addSectionCalledForAlreadyAddedSection"}));
}

TEST_F(PageSectionStoreTest, AddAllSectionsAnnouncesInIdOrderEachFollowedByItsText)
{
    PageSectionStoreInterface store("p", Kelvra::Event::VIEWMODEL_THREAD);
    // With no sections, addAllSections sends nothing at all, not even an empty message.
    store.addAllSections();
    EXPECT_TRUE(sentUntilMarker().empty());
    // A fullwidth letter comes before a character beyond the BMP in code points, after it in UTF-16 units.
    store.addSection(0, std::make_shared<PageSectionOfTest>(u"\uFF21", u"T"), "x");
    store.addSection(1, std::make_shared<PageSectionOfTest>(u"b", u"T"), "x");
    store.addSection(2, std::make_shared<PageSectionOfTest>(u"\U0001F600", u"T"), "x");
    store.addSection(3, std::make_shared<PageSectionOfTest>(u"ab", u"T"), "x");
    // This drains the four AddSection messages from the adds above, so the next read holds only
    // what addAllSections sent.
    sentUntilMarker();
    store.addAllSections();
    const std::vector<PageSectionSent> sent = sentUntilMarker();
    // Order follows the UTF-16 units of the ids, not the insertion indexes 0 to 3. "ab" comes
    // before "b", U+1F600 starts with the unit 0xD83D, and U+FF21 is the single unit 0xFF21, which
    // is larger. Each AddSection is followed by that section's Update, named with its id.
    EXPECT_EQ(namesOfSent(sent), (std::vector<std::string>{"PageSectionStoreInterface_AddSection_p",
                                                           "BaseObjectMessage_Update_ab",
                                                           "PageSectionStoreInterface_AddSection_p",
                                                           "BaseObjectMessage_Update_b",
                                                           "PageSectionStoreInterface_AddSection_p",
                                                           "BaseObjectMessage_Update_\U0001F600",
                                                           "PageSectionStoreInterface_AddSection_p",
                                                           "BaseObjectMessage_Update_\uFF21"}));
}

TEST_F(PageSectionStoreTest, SectionTextHasItsMembersInOrder)
{
    // Each row sets the items text, the see-all count, the content source and the content info,
    // then states the full section text expected.
    const struct {
        const char* items;
        int seeAll;
        const char16_t* contentSrc;
        const char16_t* contentInfo;
        const char* expected;
    } rows[] = {
        {"", 0, u"", u"",
         R"({"name":"Name s","title":"T","subTitle":"","type":"mixedcase","itemsAreDismissable":true,"own":1})"},
        {"[1,{\"a\":2}]", 7, u"client", u"recent",
         R"({"name":"Name s","title":"T","subTitle":"","type":"mixedcase","itemsAreDismissable":true,"own":1,)"
         R"("seeAllCount":7,"items":[1,{"a":2}],"contentInfo":{"contentSrc":"client","contentName":"recent"}})"},
        {"not json", 0, u"service", u"42",
         R"({"name":"Name s","title":"T","subTitle":"","type":"mixedcase","itemsAreDismissable":true,"own":1,)"
         R"("contentInfo":{"contentSrc":"service","contentInfoInstId":"42"}})"},
        {"{}", -2, u"service", u"",
         R"({"name":"Name s","title":"T","subTitle":"","type":"mixedcase","itemsAreDismissable":true,"own":1,)"
         R"("seeAllCount":-2,"items":{}})"},
    };
    for (const auto& row : rows) {
        // A new section per row, so fields from one row cannot carry into the next.
        PageSectionOfTest section(u"s", u"MixedCase");
        section.count = row.seeAll;
        // The second and third arguments become title and subTitle in the text. The other
        // arguments are held the same in every row.
        section.updateFields(row.items, u"T", u"", u"0", row.contentSrc, row.contentInfo);
        EXPECT_EQ(section.sectionJSON(), row.expected);
    }
}

TEST_F(PageSectionStoreTest, UpdatesSendOncePerChangeAndCacheItemsUnderOneKey)
{
    // The true asks the section to own its cache entry, so destroying it at the end must remove
    // that entry.
    auto section = std::make_shared<PageSectionOfTest>(u"sec", u"t", true);
    section->updateFields("", u"", u"", u"0", u"", u"");
    // An update with empty items and unchanged fields sends nothing and creates no cache key.
    EXPECT_TRUE(sentUntilMarker().empty());
    EXPECT_TRUE(section->cacheKey().empty());

    // Read before the update so the expected expiry of one hour later can be checked to within two
    // seconds.
    const std::time_t cachedAt = std::time(nullptr);
    section->updateFields("[1]", u"", u"", u"0", u"", u"");
    const std::string key = Foundation::toUtf8(section->cacheKey());
    // The first non-empty items create a key of 36 characters, and the items text is stored under
    // it.
    EXPECT_EQ(key.size(), 36u);
    EXPECT_EQ(Kelvra::ContentCache::instance()->get(key), "[1]");
    EXPECT_NEAR(static_cast<double>(Kelvra::ContentCache::instance()->getExpiryTime(key)),
                static_cast<double>(cachedAt + 3600), 2.0);
    // Changing the items keeps the same key and overwrites the cached text under it.
    section->updateFields("[2]", u"A", u"B", u"0", u"", u"");
    EXPECT_EQ(Foundation::toUtf8(section->cacheKey()), key);
    EXPECT_EQ(Kelvra::ContentCache::instance()->get(key), "[2]");
    // The title is already "A", so this sends nothing. The subtitle changes to "C" and sends one
    // message, making three in all: the two item updates and this one.
    section->updateFirstText(u"A");
    section->updateSecondText(u"C");
    const std::vector<PageSectionSent> sent = sentUntilMarker();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2].body.find(R"("subTitle":"C")"), std::string::npos);

    // Dropping the only reference destroys the section, and with it the owned cache entry.
    section.reset();
    EXPECT_FALSE(Kelvra::ContentCache::instance()->contains(key));
}

TEST_F(PageSectionStoreTest, RefreshAndStoreMessagesReachTheirHandlersOnTheirThread)
{
    // A store whose hooks only record what they receive, so the test can see which incoming
    // messages reach them and with which fields.
    struct Hooks : PageSectionStoreInterface {
        Hooks() : PageSectionStoreInterface("hooks", Kelvra::Event::VIEWMODEL_THREAD) { }
        void onAddSection(std::int32_t index, const std::string& id, const std::string& type,
                          const std::string& contentType) override
        {
            // Fields are joined with single spaces, so empty strings show as double spaces in the
            // expected text.
            seen.push_back("add " + std::to_string(index) + " " + id + " " + type + " " + contentType);
        }
        void onRemoveSection(std::int32_t index, const std::string& id, const std::string& contentType) override
        {
            seen.push_back("remove " + std::to_string(index) + " " + id + " " + contentType);
        }
        void onClearSections() override { seen.push_back("clear"); }
        // Written on the store's thread only; read once the refresh answer, delivered last, is out.
        std::vector<std::string> seen;
    } hooks;
    // The section must be alive for its refresh message to be handled and answered.
    PageSectionOfTest section(u"r", u"t");

    // Publishes the way the router would: under the message's own name, with the sender's process
    // id first and the message second.
    auto deliverToStore = [](const std::string& name, CefRefPtr<CefDictionaryValue> body) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, body);
        Kelvra::Event::publish(name, {boost::any(PID_RENDERER), boost::any(message)});
    };
    CefRefPtr<CefDictionaryValue> add = CefDictionaryValue::Create();
    add->SetString("id", "i");
    add->SetString("type", "ty");
    add->SetInt("index", 3);
    add->SetString("contentType", "ct");
    deliverToStore("PageSectionStoreInterface_AddSection_hooks", add);
    // An empty remove body still reaches the hook, with index 0 and empty id and content type, as
    // "remove 0  " shows.
    deliverToStore("PageSectionStoreInterface_RemoveSection_hooks", CefDictionaryValue::Create());
    // A delivery without a process message reaches no hook. The expected list has only one
    // "clear", the one from the next line.
    Kelvra::Event::publish("PageSectionStoreInterface_ClearSections_hooks", {boost::any(PID_RENDERER)});
    deliverToStore("PageSectionStoreInterface_ClearSections_hooks", CefDictionaryValue::Create());
    deliverToStore("BaseObjectMessage_Refresh_r", CefDictionaryValue::Create());

    // Both objects handle their messages in delivery order on the one thread, so the answer to the
    // refresh comes after every hook has run.
    CefRefPtr<CefProcessMessage> answer = peer.receive(10s);
    ASSERT_TRUE(answer);
    // The section answers its refresh with an Update under its own id.
    EXPECT_EQ(answer->GetName().ToString(), "BaseObjectMessage_Update_r");
    // The hooks send nothing of their own back to the renderer.
    EXPECT_TRUE(sentUntilMarker().empty());
    EXPECT_EQ(hooks.seen, (std::vector<std::string>{"add 3 i ty ct", "remove 0  ", "clear"}));
}

// ---- Render side

class PageSectionProxyOfTest : public Kelvra::JS::CollectionProxyInterface {
public:
    // Names its request and response messages and the render thread it runs on. The tests below
    // never send anything through it.
    PageSectionProxyOfTest()
        : CollectionProxyInterface("pageSectionTestRequest", "pageSectionTestResponse", Kelvra::Event::RENDER_THREAD)
    {
    }
    // The subscriptions are released while the derived object is still whole.
    ~PageSectionProxyOfTest() override { releaseSubscriptions(); }
    // No objects are created through this proxy in these tests, so both creation hooks do nothing.
    void onCreateObject(CefRefPtr<CefDictionaryValue>) override { }
    void onCreateObjectResponse(CefRefPtr<CefDictionaryValue>, bool) override { }
};

// A render process whose browser end is played by the test, with a page entered.
class JSPageSectionTest : public TestSupport::TempHomeTest {
protected:
    // The process type is set to renderer before the render page is built. The browser peer must
    // already be listening when the router's init connects, and accept waits up to thirty seconds
    // for that connection.
    void SetUp() override
    {
        Kelvra::parseProcessType("--type=renderer");
        page = std::make_unique<TestSupport::RenderPage>();
        ASSERT_TRUE(browser.isListening());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(browser.accept(30s));
    }
    // Teardown runs in reverse order. The router is shut down before the page goes, and the type
    // is put back to browser, which PageSectionStoreTest relies on because it never sets one.
    void TearDown() override
    {
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        page.reset();
        Kelvra::parseProcessType("--type=browser");
    }

    std::vector<std::string> namesSentToBrowser()
    {
        std::vector<CefRefPtr<CefProcessMessage>> messages;
        // A missing marker fails the test, but the names that did arrive are still returned.
        EXPECT_TRUE(readUntilMarker(messages));
        std::vector<std::string> names;
        for (const CefRefPtr<CefProcessMessage>& message : messages)
            names.push_back(message->GetName().ToString());
        return names;
    }

    // What the render side sent before the marker that this sends after the code under test.
    bool readUntilMarker(std::vector<CefRefPtr<CefProcessMessage>>& messages)
    {
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), pageSectionEndMarker);
        // The listening peer collects messages until the marker and reports whether it saw it.
        return browser.readUntilMarker(pageSectionEndMarker, messages);
    }

    // Plays the browser end of the pipe, listening so the render side's router can connect to it.
    TestSupport::PipePeer browser{TestSupport::PipePeer::listening};
    std::unique_ptr<TestSupport::RenderPage> page;
};

TEST_F(JSPageSectionTest, MadeWithItsIdTypeAndUpdatedFromText)
{
    CefRefPtr<TestSupport::RecordingHandler> updates;
    // Every section update in this page calls this recorded "update" function.
    ASSERT_TRUE(Kelvra::JS::UpdateDispatcher::instance().attachCallback(page->function("update", updates)));
    PageSectionProxyOfTest proxy;
    // Construction alone sends one Refresh for the section's id, asking the browser side for its
    // current fields.
    Kelvra::Views::JSPageSection section("sec1", "tophits", "AlbumDetail", "album", page->context, proxy, "notice");
    EXPECT_EQ(namesSentToBrowser(), (std::vector<std::string>{"BaseObjectMessage_Refresh_sec1"}));
    CefRefPtr<CefV8Value> object = section.v8Object();
    // Only "type" and "items" enumerate. "_id" is readable but not among the keys.
    EXPECT_EQ(TestSupport::keysOf(object), (std::vector<std::string>{"type", "items"}));
    EXPECT_EQ(object->GetValue("_id")->GetStringValue().ToString(), "sec1");
    // Passes if the write is refused or leaves the value unchanged, so "_id" stays "sec1" either
    // way.
    EXPECT_FALSE(object->SetValue("_id", CefV8Value::CreateString("other"), V8_PROPERTY_ATTRIBUTE_NONE)
                 && object->GetValue("_id")->GetStringValue().ToString() == "other");
    // Items stay undefined until the first update arrives.
    EXPECT_TRUE(object->GetValue("items")->IsUndefined());

    // "name" is not copied. It is joined to the page type given at construction: "AlbumDetail" +
    // "_" + "Albums" gives "AlbumDetail_Albums". The count -12 is read back as the text "-12".
    section.onUpdateObject(R"({"name":"Albums","seeAllCount":-12,"title":"T","items":[1,2]})");
    EXPECT_EQ(object->GetValue("pageType")->GetStringValue().ToString(), "AlbumDetail_Albums");
    EXPECT_FALSE(object->HasValue("name"));
    EXPECT_EQ(object->GetValue("seeAllCount")->GetStringValue().ToString(), "-12");
    EXPECT_EQ(object->GetValue("title")->GetStringValue().ToString(), "T");
    EXPECT_EQ(object->GetValue("items")->GetArrayLength(), 2);
    // Text that is not JSON changes no field but still calls the update function, which is why two
    // calls are expected.
    section.onUpdateObject("not json");
    EXPECT_EQ(object->GetValue("title")->GetStringValue().ToString(), "T");
    ASSERT_EQ(updates->calls.size(), 2u);
    for (const auto& call : updates->calls)
        EXPECT_EQ(call.arguments.at(0)->GetStringValue().ToString(), "notice");
    section.refresh();
    // refresh sends the same Refresh message that construction sent.
    EXPECT_EQ(namesSentToBrowser(), (std::vector<std::string>{"BaseObjectMessage_Refresh_sec1"}));
}

TEST_F(JSPageSectionTest, AnUpdateAfterItsPageHasGoneDoesNothing)
{
    // The web application's update callback lives in another page of the browser, which stays.
    CefRefPtr<CefV8Context> otherPage = CefStandIn::createV8Context(page->browser, page->frame);
    // The callback is attached while the other context is entered, so it belongs to that context.
    // That context outlives the section's.
    ASSERT_TRUE(otherPage->Enter());
    CefRefPtr<TestSupport::RecordingHandler> updates;
    ASSERT_TRUE(Kelvra::JS::UpdateDispatcher::instance().attachCallback(page->function("update", updates)));
    otherPage->Exit();
    PageSectionProxyOfTest proxy;
    auto section = std::make_unique<Kelvra::Views::JSPageSection>("sec2", "tophits", "AlbumDetail", "album",
                                                                  page->context, proxy, "notice");
    EXPECT_EQ(namesSentToBrowser(), (std::vector<std::string>{"BaseObjectMessage_Refresh_sec2"}));
    section->onUpdateObject(R"({"title":"before"})");
    // Waits for one delivered notice, which shows the path works before the section's context is
    // released.
    ASSERT_TRUE(page->pumpUntil([&] { return updates->calls.size() == 1; }));

    // After this, neither a valid update nor an unparsable one may produce a notice.
    CefStandIn::releaseV8Context(page->context);
    section->onUpdateObject(R"({"title":"after","name":"n"})");
    section->onUpdateObject("not json");
    // Twenty pumps give any posted notice the chance to run before the count is checked.
    for (int i = 0; i < 20; ++i)
        page->pump();
    EXPECT_EQ(updates->calls.size(), 1u) << "the notice of a gone page went out";
    section.reset();
    // Destroying the section sends nothing to the browser.
    EXPECT_TRUE(namesSentToBrowser().empty());
    CefStandIn::releaseV8Context(otherPage);
}

} // namespace

// ---- Paged-list messages

namespace {

using Kelvra::ViewModel::MultiPageItemsMessageInterface;

// Every hook records its arguments. The fetch hooks also answer at once with their response sender
// and the same operation id.
class PagedListOfTest : public MultiPageItemsMessageInterface {
public:
    // PageSectionStoreInterface can be initialised here only because it is a virtual base, so this
    // most derived class constructs it once for both paths.
    PagedListOfTest(const std::string& page, int thread, CefRefPtr<CefV8Context> context = nullptr)
        : PageSectionStoreInterface(page, thread)
        , MultiPageItemsMessageInterface(page, thread, context)
    {
    }
    void onChangeSort(Kelvra::JS::Sort::Field field, const std::string& subId, const std::string& dir) override
    {
        // The field is recorded as its integer value, as the sort expectations below show.
        seen.push_back("sort " + std::to_string(field) + " " + subId + " " + dir);
    }
    void onGetItemsForRange(int begin, int end, int operationId, const std::string& subId) override
    {
        seen.push_back("items " + std::to_string(begin) + " " + std::to_string(end) + " "
                       + std::to_string(operationId) + " " + subId);
        // Answers with the start of the requested range, so 5 gives {"items":[5]}.
        sendGetItemsForRangeResponse(operationId, R"({"items":[)" + std::to_string(begin) + "]}");
    }
    void onRequestMoreData(int count) override { seen.push_back("more " + std::to_string(count)); }
    void onChangePageOffset(const std::string& pageName, int lowerBound, int upperBound,
                            const std::string& subId) override
    {
        seen.push_back("offset " + pageName + " " + std::to_string(lowerBound) + " " + std::to_string(upperBound) + " "
                       + subId);
    }
    void onChangePageFilter(const std::string& filterType, const std::string& value) override
    {
        seen.push_back("filter " + filterType + " " + value);
    }
    void onGetIdObjectForRange(int begin, int end, int operationId, const std::string& subId) override
    {
        seen.push_back("ids " + std::to_string(begin) + " " + std::to_string(end) + " " + std::to_string(operationId)
                       + " " + subId);
        sendGetIdObjectForRangeResponse(operationId, "[\"ids\"]");
    }
    void onGetIndexById(const std::string& id, int operationId, const std::string& subId) override
    {
        seen.push_back("index " + id + " " + std::to_string(operationId) + " " + subId);
        sendGetIndexByIdResponse(operationId, "[\"index\"]");
    }
    void onGetTrackIdList(int operationId, const std::string& subId) override
    {
        seen.push_back("tracks " + std::to_string(operationId) + " " + subId);
        sendGetTrackIdListResponse(operationId, "[\"tracks\"]");
    }
    // Written on the list's thread only; read once a later answer shows the hooks have run.
    std::vector<std::string> seen;
};

} // namespace

using PagedListRenderTest = JSPageSectionTest;

// The callbacks' first arguments as JSON texts, in the order they ran.
std::vector<std::string> pagedListCallbackTexts(const CefRefPtr<TestSupport::RecordingHandler>& handler)
{
    std::vector<std::string> texts;
    for (const auto& call : handler->calls)
        texts.push_back(call.arguments.empty() || !call.arguments[0] ? "<none>"
                                                                       : Kelvra::JS::v8ToJSONText(call.arguments[0]));
    return texts;
}

TEST_F(PagedListRenderTest, FetchesTakeProcessWideIdsAndEachAnswerRunsItsCallbackOnce)
{
    CefRefPtr<TestSupport::RecordingHandler> first, second, third;
    auto firstCallback = new Kelvra::JS::Callback(page->function("first", first));
    auto secondCallback = new Kelvra::JS::Callback(page->function("second", second));
    auto thirdCallback = new Kelvra::JS::Callback(page->function("third", third));
    PagedListOfTest albums("albums", Kelvra::Event::RENDER_THREAD, page->context);
    PagedListOfTest songs("songs", Kelvra::Event::RENDER_THREAD, page->context);
    // The three fetches take ids 1, 2 and 3 in issue order across both lists, so the count is not
    // kept per list.
    albums.getItemsForRange(0, 9, firstCallback, "sub");
    songs.getTrackIdList(secondCallback, "");
    albums.getIndexById("ML-1", thirdCallback, "s");
    albums.changePageSort(Kelvra::JS::Sort::album, "sub", "desc");
    albums.sendRequestMoreData(25);

    std::vector<CefRefPtr<CefProcessMessage>> messages;
    ASSERT_TRUE(readUntilMarker(messages));
    std::vector<std::string> described;
    for (const auto& message : messages)
        described.push_back(IpcTest::describe(message));
    ASSERT_EQ(described.size(), 5u);
    // Fetches and sorts are named MultiPageItemsMessage_<page>_<verb>, while more-data requests
    // put the page name last.
    EXPECT_NE(described[0].find("MultiPageItemsMessage_albums_getItemsForRange"), std::string::npos);
    EXPECT_NE(described[1].find("MultiPageItemsMessage_songs_getTrackIdList"), std::string::npos);
    EXPECT_NE(described[2].find("MultiPageItemsMessage_albums_getIndexById"), std::string::npos);
    EXPECT_NE(described[3].find("MultiPageItemsMessage_albums_changePageSort"), std::string::npos);
    EXPECT_NE(described[4].find("MultiPageItemsMessage_RequestMoreData_albums"), std::string::npos);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(messages[i]->GetArgumentList()->GetDictionary(0)->GetInt("operationId"), i + 1) << described[i];
    // The sort field goes out as text. The more-data body has NumItems as its only key.
    EXPECT_EQ(messages[3]->GetArgumentList()->GetDictionary(0)->GetString("field").ToString(), "album");
    EXPECT_EQ(messages[4]->GetArgumentList()->GetDictionary(0)->GetSize(), 1u);
    EXPECT_EQ(messages[4]->GetArgumentList()->GetDictionary(0)->GetInt("NumItems"), 25);

    // Answers in reverse order; repeated, foreign and missing ids run nothing; bad JSON gives null.
    albums.completeOperation(3, "not json");
    albums.completeOperation(1, R"({"a":[1]})");
    albums.completeOperation(1, R"({"again":true})");
    albums.completeOperation(2, "[2]");
    // Id 0 was never issued, so nothing runs for it.
    albums.completeOperation(0, "[0]");
    songs.completeOperation(2, "[2]");
    // Each of the three callbacks must run exactly once. The extra pump after this lets any
    // duplicate run show up before the counts are read.
    ASSERT_TRUE(page->pumpUntil([&] { return third->calls.size() == 1 && first->calls.size() == 1
                                             && second->calls.size() == 1; }));
    page->pump();
    EXPECT_EQ(pagedListCallbackTexts(third), (std::vector<std::string>{"null"}));
    EXPECT_EQ(pagedListCallbackTexts(first), (std::vector<std::string>{R"({"a":[1]})"}));
    EXPECT_EQ(pagedListCallbackTexts(second), (std::vector<std::string>{"[2]"}));
}

TEST_F(PagedListRenderTest, DestroyingAPageRunsNoneOfItsPendingCallbacks)
{
    CefRefPtr<TestSupport::RecordingHandler> handler;
    auto callback = new Kelvra::JS::Callback(page->function("pending", handler));
    // The list holding the pending fetch is destroyed before any answer comes.
    auto list = std::make_unique<PagedListOfTest>("gone", Kelvra::Event::RENDER_THREAD, page->context);
    list->getIdObjectForRange(1, 2, callback, "");
    list.reset();
    // A new list with the same page name and context completes id 1, and the old fetch's callback
    // still never runs.
    PagedListOfTest other("gone", Kelvra::Event::RENDER_THREAD, page->context);
    other.completeOperation(1, "[]");
    for (int i = 0; i < 20; ++i)
        page->pump();
    EXPECT_TRUE(handler->calls.empty());
}

TEST_F(PageSectionStoreTest, BrowserSideHooksGetTheRequestFieldsAndAnswerThem)
{
    // Messages to this model are published as if from the renderer, and its answers come back
    // through the peer.
    PagedListOfTest model("songBrowsePage", Kelvra::Event::VIEWMODEL_THREAD);
    auto deliverToModel = [](const std::string& name, CefRefPtr<CefDictionaryValue> body) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, body);
        Kelvra::Event::publish(name, {boost::any(PID_RENDERER), boost::any(message)});
    };
    // Each field text reaches the hook as a number; the expected values are whatever the hook
    // receives. The unrecognised "nonsense" still calls the hook rather than being dropped.
    for (const char* field : {"ALBUM", "artist", "nonsense"}) {
        CefRefPtr<CefDictionaryValue> sort = CefDictionaryValue::Create();
        sort->SetString("field", field);
        sort->SetString("subId", "s");
        sort->SetString("dir", "asc");
        deliverToModel("MultiPageItemsMessage_songBrowsePage_changePageSort", sort);
    }
    CefRefPtr<CefDictionaryValue> more = CefDictionaryValue::Create();
    more->SetInt("NumItems", 40);
    deliverToModel("MultiPageItemsMessage_RequestMoreData_songBrowsePage", more);
    CefRefPtr<CefDictionaryValue> items = CefDictionaryValue::Create();
    items->SetInt("begin", 5);
    items->SetInt("end", 9);
    items->SetInt("operationId", 77);
    items->SetString("subId", "x");
    deliverToModel("MultiPageItemsMessage_songBrowsePage_getItemsForRange", items);

    // Sort and more-data requests get no reply, so the first message back is the fetch answer.
    CefRefPtr<CefProcessMessage> answer = peer.receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetName().ToString(), "MultiPageItemsMessage_songBrowsePage_getItemsForRangeResponse");
    CefRefPtr<CefDictionaryValue> body = answer->GetArgumentList()->GetDictionary(0);
    // The answer repeats the request's operation id and carries the hook's text under "response".
    EXPECT_EQ(body->GetInt("operationId"), 77);
    EXPECT_EQ(body->GetString("response").ToString(), R"({"items":[5]})");
    EXPECT_EQ(model.seen, (std::vector<std::string>{"sort 3 s asc", "sort 5 s asc", "sort 4 s asc", "more 40",
                                                    "items 5 9 77 x"}));
}

TEST_F(PageSectionStoreTest, EachRequestReachesItsHookAndEachFetchIsAnsweredUnderItsOwnName)
{
    PagedListOfTest model("rowsPage", Kelvra::Event::VIEWMODEL_THREAD);
    const auto deliver = [](const std::string& word, CefRefPtr<CefDictionaryValue> body) {
        const std::string name = "MultiPageItemsMessage_rowsPage_" + word;
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, body);
        Kelvra::Event::publish(name, {boost::any(PID_RENDERER), boost::any(message)});
    };
    // Builds a body from string pairs, then integer pairs. An empty list leaves a key out
    // entirely.
    const auto dictionary = [](std::initializer_list<std::pair<const char*, const char*>> texts,
                               std::initializer_list<std::pair<const char*, int>> numbers) {
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        for (const auto& entry : texts)
            body->SetString(entry.first, entry.second);
        for (const auto& entry : numbers)
            body->SetInt(entry.first, entry.second);
        return body;
    };
    deliver("changePageOffset",
            dictionary({{"pageName", "page3"}, {"subId", "a"}}, {{"lowerBound", 4}, {"upperBound", 8}}));
    deliver("changePageFilter", dictionary({{"filterType", "genre"}, {"value", "Jazz"}}, {}));
    deliver("getIdObjectForRange", dictionary({{"subId", "b"}}, {{"begin", 1}, {"end", 3}, {"operationId", 41}}));
    deliver("getIndexById", dictionary({{"id", "ML-9"}, {"subId", "c"}}, {{"operationId", 42}}));
    deliver("getTrackIdList", dictionary({{"subId", "d"}}, {{"operationId", 43}}));
    deliver("getItemsForRange", dictionary({{"subId", "e"}}, {{"begin", 6}, {"end", 7}, {"operationId", 44}}));
    // Missing keys read as empty text and 0; a delivery without a process message is dropped.
    deliver("changePageOffset", CefDictionaryValue::Create());
    // Without a process message this fetch runs no hook and sends no answer. Only the two
    // getTrackIdList requests that carry a body show up.
    Kelvra::Event::publish("MultiPageItemsMessage_rowsPage_getTrackIdList", {boost::any(PID_RENDERER)});
    // Likewise dropped. Only the following delivery with NumItems 5 reaches the hook.
    Kelvra::Event::publish("MultiPageItemsMessage_RequestMoreData_rowsPage", {boost::any(PID_RENDERER)});
    CefRefPtr<CefProcessMessage> more = CefProcessMessage::Create("MultiPageItemsMessage_RequestMoreData_rowsPage");
    more->GetArgumentList()->SetDictionary(0, dictionary({}, {{"NumItems", 5}}));
    Kelvra::Event::publish(more->GetName().ToString(), {boost::any(PID_RENDERER), boost::any(more)});
    // Answered last: once its answer is out, every hook before it has run.
    deliver("getTrackIdList", dictionary({{"subId", "last"}}, {{"operationId", 45}}));

    std::vector<std::string> answers;
    // Five fetches carried a body, so exactly five answers, in request order.
    for (int i = 0; i < 5; ++i) {
        CefRefPtr<CefProcessMessage> answer = peer.receive(10s);
        ASSERT_TRUE(answer) << "answer " << i;
        answers.push_back(IpcTest::describe(answer));
    }
    // Texts are described by their UTF-16 units, a quote as \u0022.
    const auto response = [](const char* word, int operationId, const char* text) {
        // The expected text of a described answer: its name, then one dictionary with keys in
        // alphabetical order and each value tagged with its type.
        return std::string(R"("MultiPageItemsMessage_rowsPage_)") + word + R"(" [{"operationId": int:)"
            + std::to_string(operationId) + R"(, "response": string:")" + text + R"("}])";
    };
    EXPECT_EQ(answers, (std::vector<std::string>{
                           response("getIdObjectForRangeResponse", 41, R"([\u0022ids\u0022])"),
                           response("getIndexByIdResponse", 42, R"([\u0022index\u0022])"),
                           response("getTrackIdListResponse", 43, R"([\u0022tracks\u0022])"),
                           response("getItemsForRangeResponse", 44, R"({\u0022items\u0022:[6]})"),
                           response("getTrackIdListResponse", 45, R"([\u0022tracks\u0022])"),
                       }));
    // Apart from the five answers, the model sends nothing.
    EXPECT_TRUE(sentUntilMarker().empty());
    // The offset request with an empty body reads as empty page name, 0, 0 and empty subId.
    EXPECT_EQ(model.seen, (std::vector<std::string>{"offset page3 4 8 a", "filter genre Jazz", "ids 1 3 41 b",
                                                    "index ML-9 42 c", "tracks 43 d", "items 6 7 44 e", "offset  0 0 ",
                                                    "more 5", "tracks 45 last"}));
}

TEST_F(PagedListRenderTest, EveryRequestGoesOutWithItsDictionaryAndEveryAnswerKindRunsItsCallback)
{
    std::vector<CefRefPtr<TestSupport::RecordingHandler>> handlers(4);
    std::vector<CefRefPtr<Kelvra::JS::Callback>> callbacks;
    for (std::size_t i = 0; i < handlers.size(); ++i)
        callbacks.push_back(new Kelvra::JS::Callback(page->function("answer" + std::to_string(i), handlers[i])));
    PagedListOfTest list("rows", Kelvra::Event::RENDER_THREAD, page->context);
    // Each request goes out once, in call order. Only the four fetches take operation ids.
    list.changePageOffset("page2", 3, 9, "s1");
    list.changePageSort(Kelvra::JS::Sort::duration, "s2", "asc");
    list.changePageFilter("genre", "Jazz");
    list.getIdObjectForRange(4, 8, callbacks[0], "s3");
    list.getIndexById("ML-7", callbacks[1], "s4");
    list.getTrackIdList(callbacks[2], "s5");
    list.getItemsForRange(0, 2, callbacks[3], "s6");
    list.sendRequestMoreData(12);

    std::vector<CefRefPtr<CefProcessMessage>> messages;
    ASSERT_TRUE(readUntilMarker(messages));
    ASSERT_EQ(messages.size(), 8u);
    // Operation ids count on from the process's earlier requests.
    const int first = messages[3]->GetArgumentList()->GetDictionary(0)->GetInt("operationId");
    const auto id = [first](int offset) { return "int:" + std::to_string(first + offset); };
    const std::string prefix = R"("MultiPageItemsMessage_rows_)";
    const std::vector<std::string> expected{
        prefix + R"(changePageOffset" [{"lowerBound": int:3, "pageName": string:"page2", "subId": string:"s1", )"
                 R"("upperBound": int:9}])",
        prefix + R"(changePageSort" [{"dir": string:"asc", "field": string:"duration", "subId": string:"s2"}])",
        prefix + R"(changePageFilter" [{"filterType": string:"genre", "value": string:"Jazz"}])",
        prefix + R"(getIdObjectForRange" [{"begin": int:4, "end": int:8, "operationId": )" + id(0)
            + R"(, "subId": string:"s3"}])",
        prefix + R"(getIndexById" [{"id": string:"ML-7", "operationId": )" + id(1) + R"(, "subId": string:"s4"}])",
        prefix + R"(getTrackIdList" [{"operationId": )" + id(2) + R"(, "subId": string:"s5"}])",
        prefix + R"(getItemsForRange" [{"begin": int:0, "end": int:2, "operationId": )" + id(3)
            + R"(, "subId": string:"s6"}])",
        R"("MultiPageItemsMessage_RequestMoreData_rows" [{"NumItems": int:12}])",
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(IpcTest::describe(messages[i]), expected[i]);

    // Each answer kind, each under the id of its own request; a response without an id completes nothing.
    const char* const words[] = {"getIdObjectForRangeResponse", "getIndexByIdResponse", "getTrackIdListResponse",
                                 "getItemsForRangeResponse"};
    const auto answer = [](const std::string& name, CefRefPtr<CefDictionaryValue> body) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, body);
        Kelvra::Event::publish(name, {boost::any(PID_BROWSER), boost::any(message)});
    };
    // A response with no operationId is published first. No handler may run for it: each ends with
    // only its own word.
    CefRefPtr<CefDictionaryValue> withoutId = CefDictionaryValue::Create();
    withoutId->SetString("response", "[0]");
    answer(std::string("MultiPageItemsMessage_rows_") + words[3], withoutId);
    // The real answers come in reverse order, each under the id of its own request and named after
    // its kind.
    for (int i = 3; i >= 0; --i) {
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetInt("operationId", first + i);
        body->SetString("response", std::string("[\"") + words[i] + "\"]");
        answer(std::string("MultiPageItemsMessage_rows_") + words[i], body);
    }
    ASSERT_TRUE(page->pumpUntil([&] {
        return std::all_of(handlers.begin(), handlers.end(),
                           [](const auto& handler) { return !handler->calls.empty(); });
    }));
    // Extra pumps let any second call to a handler appear before the texts are compared.
    for (int i = 0; i < 20; ++i)
        page->pump();
    for (std::size_t i = 0; i < handlers.size(); ++i)
        EXPECT_EQ(pagedListCallbackTexts(handlers[i]),
                  (std::vector<std::string>{std::string("[\"") + words[i] + "\"]"}));
}

TEST_F(PagedListRenderTest, AResponseMessageCompletesItsOperation)
{
    CefRefPtr<TestSupport::RecordingHandler> handler;
    auto callback = new Kelvra::JS::Callback(page->function("answered", handler));
    PagedListOfTest list("answers", Kelvra::Event::RENDER_THREAD, page->context);
    // The list's fetch holds id 1 here, which both responses below carry.
    list.getItemsForRange(0, 1, callback, "");
    // The first response with that id completes the fetch even though its kind is getIndexById, so
    // the kind is not matched to the request. The second response then finds nothing to complete.
    for (const char* name : {"MultiPageItemsMessage_answers_getIndexByIdResponse",
                             "MultiPageItemsMessage_answers_getItemsForRangeResponse"}) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetInt("operationId", 1);
        body->SetString("response", std::string("[\"") + name + "\"]");
        message->GetArgumentList()->SetDictionary(0, body);
        Kelvra::Event::publish(name, {boost::any(PID_BROWSER), boost::any(message)});
    }
    ASSERT_TRUE(page->pumpUntil([&] { return !handler->calls.empty(); }));
    for (int i = 0; i < 20; ++i)
        page->pump();
    // Exactly one call, and it carries the first response's text.
    EXPECT_EQ(pagedListCallbackTexts(handler),
              (std::vector<std::string>{R"(["MultiPageItemsMessage_answers_getIndexByIdResponse"])"}));
}

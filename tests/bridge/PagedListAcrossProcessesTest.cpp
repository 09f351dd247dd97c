// Paged lists across two real processes: this test program is the browser process, with its view model
// on the view-model thread and its storage in a real database under the test's home, and a second copy
// of it is the render process with the page.
#include "bridge/JSMultiPageList.h"
#include "bridge/JSMultiPageListApiObject.h"
#include "library/MultiPageItemsMessageInterface.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/ProcessType.h"
#include "bridge/BaseJSObject.h"
#include "bridge/JSONCefV8Parser.h"
#include "bridge/ListSorter.h"
#include "bridge/NativeJSObject.h"
#include "bridge/Sort.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "services/CustomerInfo.h"
#include "storage/LocalStorage.h"
#include "storage/StorageKey.h"
#include "support/CustomerSession.h"
#include "support/MessageLoopPump.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"
#include "support/TwinProcess.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::JS::ListSorter;
using Kelvra::JS::Sort;

// Name of the environment variable that tells the twin which side to play: Run skips when it is
// unset, takes the items path when it holds "items" and the sort path for any other value.
const char* const pagedListTwinRole = "ORVANE_TEST_PAGED_LIST_TWIN";
// The browser-side model and the render-side page object are both built under this page name, and
// the page's script passes it as the first argument of getItemsForRange.
const char* const pagedListTwinPage = "twinBrowsePage";
// Signed in by the browser side; the twin waits until both CustomerInfo and ListSorter report this
// id before it chooses a sort.
const char* const pagedListTwinCustomer = "cust-paged";
// Sub id of the list whose sort the twin chooses; the browser reads the stored sort back under it
// and checks that another id stays at its default.
const char* const pagedListTwinSubId = "twinList";

// ---- The browser process

// The page's view model: answers an item range with the range's numbers.
class PagedListTwinModel : public Kelvra::ViewModel::MultiPageItemsMessageInterface {
public:
    // PageSectionStoreInterface is named in the initializer list though it is not a direct base,
    // so it is a virtual base that this most-derived class must construct itself; both
    // initializers use the same page and the view-model thread.
    PagedListTwinModel()
        : PageSectionStoreInterface(pagedListTwinPage, Kelvra::Event::VIEWMODEL_THREAD)
        , MultiPageItemsMessageInterface(pagedListTwinPage, Kelvra::Event::VIEWMODEL_THREAD)
    {
    }
    // Builds the items from begin up to but not including end, so 2 and 5 give "2,3,4" and the
    // reply {"items":[2,3,4]}; a begin not below end gives an empty array. Each call is recorded
    // as "begin end operationId subId on thread".
    void onGetItemsForRange(int begin, int end, int operationId, const std::string& subId) override
    {
        std::string items;
        for (int i = begin; i < end; ++i)
            items += (items.empty() ? "" : ",") + std::to_string(i);
        {
            // Written on the view-model thread while the test thread reads requests(), hence the
            // lock.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_requests.push_back(std::to_string(begin) + " " + std::to_string(end) + " " + std::to_string(operationId)
                                 + " " + subId + " on " + std::to_string(Kelvra::Event::Dispatcher::currentThreadId()));
        }
        // Answers under the operationId the request came with.
        sendGetItemsForRangeResponse(operationId, R"({"items":[)" + items + "]}");
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

class PagedListAcrossProcessesTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Marks this process as the browser before the message threads and the router start;
        // TearDown undoes the steps in reverse order.
        Kelvra::parseProcessType("--type=browser");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
    }
    void TearDown() override
    {
        // Stops the twin before the router and the threads it talks through are shut down.
        twin.kill();
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        CefStandIn::stopThreads();
    }

    std::string storageFolder() const { return tempHome.dataHome() + "/Local Storage"; }

    TestSupport::TwinProcess twin;
};

TEST_F(PagedListAcrossProcessesTest, AnItemRangeThePageAsksForIsAnsweredByTheModelAndCallsBackOnce)
{
    // Built before the twin starts, so the model is listening when the page's request comes in.
    PagedListTwinModel model;
    ASSERT_TRUE(twin.start("PagedListRenderTwin.Run", pagedListTwinRole, "items"));
    // The twin runs PagedListRenderTwin.Run under gtest, so a zero status means its own checks,
    // including the single callback, passed.
    EXPECT_EQ(twin.exitStatus(), 0);
    // Exactly one request must reach the model: range 2 to 5, operation id 1, sub id "sub",
    // handled on the view-model thread.
    EXPECT_EQ(model.requests(), (std::vector<std::string>{
                                    "2 5 1 sub on " + std::to_string(Kelvra::Event::VIEWMODEL_THREAD)}));
}

TEST_F(PagedListAcrossProcessesTest, ASortChosenBeforeTheStoredTableArrivesIsStoredForTheCustomer)
{
    // Storage is opened on the browser side before the twin starts, since the twin's storage
    // requests are served here.
    ASSERT_TRUE(Kelvra::LocalStorage::instance().initialize(Foundation::toWide(storageFolder())));
    Kelvra::CustomerInfo::instance();
    // The twin waits for this customer id before it chooses a sort, so the sort is stored for this
    // customer.
    TestSupport::signIn(pagedListTwinCustomer);
    ASSERT_TRUE(twin.start("PagedListRenderTwin.Run", pagedListTwinRole, "sort"));
    ASSERT_EQ(twin.exitStatus(), 0);

    // Read back from the database as the next start of the program reads it.
    Kelvra::LocalStorage::instance().onShutdown();
    // Reopens the same folder, so what follows sees only what the twin's run left in the database.
    ASSERT_TRUE(Kelvra::LocalStorage::instance().initialize(Foundation::toWide(storageFolder())));
    // Creating the sorter starts the load of its stored table; the check below pumps until the
    // title-descending sort shows up or 20 seconds pass.
    ListSorter::instance();
    ASSERT_TRUE(TestSupport::pumpUntil(
        [] { return ListSorter::instance().getSort(Sort::ITEM_LIST, pagedListTwinSubId).field == Sort::title
                 && !ListSorter::instance().getSort(Sort::ITEM_LIST, pagedListTwinSubId).ascending; },
        20s));
    EXPECT_FALSE(ListSorter::instance().getSort(Sort::ITEM_LIST, pagedListTwinSubId).isDefault);
    // A list id the twin never touched keeps the default sort.
    EXPECT_TRUE(ListSorter::instance().getSort(Sort::ITEM_LIST, "otherList").isDefault);
}

// ---- The render process

// A page object of the page whose paged-list requests go to its view model.
class PagedListTwinPageObject : public Kelvra::JS::BaseJSObject,
                                public Kelvra::ViewModel::MultiPageItemsMessageInterface {
public:
    explicit PagedListTwinPageObject(CefRefPtr<CefV8Context> context)
        : PageSectionStoreInterface(pagedListTwinPage, Kelvra::Event::RENDER_THREAD)
        , BaseJSObject(context)
        , MultiPageItemsMessageInterface(pagedListTwinPage, Kelvra::Event::RENDER_THREAD, context)
    {
    }
    CefString objectId() override { return pagedListTwinPage; }
    void refresh() override { }
};

// The module object of the page, offering the paged-list functions.
class PagedListTwinModule : public Kelvra::JS::NativeJSObject {
public:
    // Keeps a reference only, so the api object must outlive the module.
    explicit PagedListTwinModule(Kelvra::JS::JSMultiPageListApiObject& api)
        : m_api(api)
    {
    }
    // Ignores the given value and lets the api register its paged-list functions on this module.
    void bind(CefRefPtr<CefV8Value>) override { m_api.registerFunctions(*this); }

private:
    Kelvra::JS::JSMultiPageListApiObject& m_api;
};

class PagedListTwinHandler : public CefV8Handler {
public:
    // Holds a raw pointer: the module must stay alive as long as the handler can run.
    explicit PagedListTwinHandler(Kelvra::JS::NativeJSObject* module)
        : m_module(module)
    {
    }
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        return m_module->Execute(name, object, arguments, retval, exception);
    }

private:
    Kelvra::JS::NativeJSObject* m_module;
    IMPLEMENT_REFCOUNTING(PagedListTwinHandler);
};

void pagedListTwinAsksForItems(TestSupport::RenderPage& page)
{
    // Maps the page name to its page object, through which the api sends that page's paged-list
    // requests.
    Kelvra::JS::JSMultiPageListApiObject::PageObjects pages;
    pages[pagedListTwinPage] = boost::make_shared<PagedListTwinPageObject>(page.context);
    Kelvra::JS::JSMultiPageListApiObject api(pages);
    CefRefPtr<PagedListTwinModule> module = new PagedListTwinModule(api);
    CefRefPtr<CefV8Value> script = module->getV8Object(new PagedListTwinHandler(module.get()));
    ASSERT_TRUE(script);
    CefRefPtr<TestSupport::RecordingHandler> answers;
    // Calls getItemsForRange(page, 2, 5, onItems, "sub"); the browser-side model must see exactly
    // this begin, end and sub id.
    CefRefPtr<CefV8Value> result = page.call(script->GetValue("getItemsForRange"),
                                             {CefV8Value::CreateString(pagedListTwinPage), CefV8Value::CreateUInt(2),
                                              CefV8Value::CreateUInt(5), page.function("onItems", answers),
                                              CefV8Value::CreateString("sub")});
    ASSERT_TRUE(result);
    // The call returns true at once; the items come later through onItems.
    EXPECT_TRUE(result->GetBoolValue());

    ASSERT_TRUE(page.pumpUntil([&] { return !answers->calls.empty(); }, 20s)) << "the callback never ran";
    // Anything that would run it again has had its time.
    TestSupport::pumpFor(300ms);
    ASSERT_EQ(answers->calls.size(), 1u);
    ASSERT_EQ(answers->calls[0].arguments.size(), 1u);
    // The one argument is the model's reply, {"items":[2,3,4]}, as a V8 value.
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(answers->calls[0].arguments[0]), R"({"items":[2,3,4]})");
}

void pagedListTwinChoosesASort(TestSupport::RenderPage& page)
{
    const auto pump = [&page] { page.pump(); };
    ASSERT_TRUE(Kelvra::LocalStorage::instance().initialize(u""));
    Kelvra::CustomerInfo::instance();
    // Both waits pump the page, so the customer signed in by the browser side can reach
    // CustomerInfo and then ListSorter here.
    ASSERT_TRUE(TestSupport::eventually(
        [] { return Kelvra::CustomerInfo::getCustomerId() == pagedListTwinCustomer; }, pump, 20s));
    ASSERT_TRUE(TestSupport::eventually(
        [] { return ListSorter::instance().currentCustomerId() == pagedListTwinCustomer; }, pump, 20s));

    // The table's load has only been asked for: its answer runs on this thread once the page pumps, after
    // the choices below.
    Kelvra::Views::JSMultiPageList list(pagedListTwinSubId, Sort::ITEM_LIST, page.context);
    rapidjson::Document updates;
    updates.Parse(R"([{"uniqueId":"b","name":"b"},{"uniqueId":"a","name":"a"},{"uniqueId":"c","name":"c"}])");
    list.updateItems(updates);
    // Sets the list's items in the order b, a, c, taken from the updates just applied.
    list.setItems({list.findItem("b"), list.findItem("a"), list.findItem("c")}, true);
    // A page named page1 from offset 0, covering the three items read back below.
    list.changePageOffset("page1", 0, 3);
    // Chosen twice on the same field: afterwards the shown order is c, b, a, title descending,
    // which is also what the browser expects to find stored.
    list.setSortField(Sort::title);
    list.setSortField(Sort::title);
    CefRefPtr<CefV8Value> shown = list.v8Object()->GetValue("page1")->GetValue("list");
    ASSERT_EQ(shown->GetArrayLength(), 3);
    EXPECT_EQ(shown->GetValue(0)->GetValue("uniqueId")->GetStringValue().ToString(), "c");
    EXPECT_EQ(shown->GetValue(2)->GetValue("uniqueId")->GetStringValue().ToString(), "a");

    // The browser handles this process's storage requests in order: once this read is answered, the
    // stores before it are in the database.
    bool answered = false;
    Kelvra::LocalStorage::instance().getValue(ListSorter::instance().key(),
                                              [&answered](const Kelvra::StorageItem&) { answered = true; });
    ASSERT_TRUE(TestSupport::eventually([&answered] { return answered; }, pump, 20s));
}

// Runs only when a test above starts it.
TEST(PagedListRenderTwin, Run)
{
    // Set only in the twin's environment, so a normal run of the suite skips this test.
    const char* const role = std::getenv(pagedListTwinRole);
    if (!role)
        GTEST_SKIP() << "started only by PagedListAcrossProcessesTest";
    // This copy plays the render process; its router starts after the page exists and shuts down
    // once the chosen path returns.
    Kelvra::parseProcessType("--type=renderer");
    TestSupport::RenderPage page;
    Kelvra::Ipc::ProcessMessageRouter::instance().init();
    if (std::string(role) == "items")
        pagedListTwinAsksForItems(page);
    else
        pagedListTwinChoosesASort(page);
    Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
}

} // namespace

/*
 * Keeps a render-side copy of a list's items and shows three sorted windows of them to the page
 * through V8 objects. updateItems copies each item that has a text "uniqueId" into one rapidjson
 * document and indexes it by that id. The owner then passes the items to show to setItems, whose
 * refresh drops the cached item objects and refills every window. Each ItemPage owns a V8 object
 * holding "begin", "end" and "list", and the list's own object carries the three windows under
 * their names plus "totalCount". Every V8 step runs inside a scope on the list's context and stops
 * when contextUsable fails.
 */
#include "bridge/JSMultiPageList.h"

#include <algorithm>

#include <rapidjson/document.h>

#include "bridge/JSONCefV8Parser.h"
#include "bridge/ListSorter.h"
#include "bridge/Sorter.h"
#include "bridge/V8ContextScope.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Views {

namespace {

const char* const jsMultiPageListCategory = "JSMultiPageList";

// An item whose "uniqueId" is not text has none.
bool uniqueIdOf(const rapidjson::Value& item, std::string& uniqueId)
{
    if (!item.IsObject())
        return false;
    const auto member = item.FindMember("uniqueId");
    if (member == item.MemberEnd() || !member->value.IsString())
        return false;
    // The explicit length keeps an id that holds NUL bytes whole. When the function returns false,
    // uniqueId is left as it was.
    uniqueId.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

} // namespace

// ---- ItemPage

JSMultiPageList::ItemPage::ItemPage(const CefString& name, CefRefPtr<CefV8Context> context)
    : BaseJSObject(context)
    , m_name(name)
{
    // The scope is entered before any V8 value is made, since values are created in the entered
    // context.
    JS::V8ContextScope scope(m_context);
    m_pageObject = JS::createV8Object();
    // list starts as an empty array so that updateProperties has a value to set before the first
    // fill.
    list = CefV8Value::CreateArray(0);
    updateProperties();
}

void JSMultiPageList::ItemPage::updateProperties()
{
    if (!m_pageObject)
        return;
    m_pageObject->SetValue("begin", CefV8Value::CreateInt(static_cast<std::int32_t>(begin)), V8_PROPERTY_ATTRIBUTE_NONE);
    m_pageObject->SetValue("end", CefV8Value::CreateInt(static_cast<std::int32_t>(end)), V8_PROPERTY_ATTRIBUTE_NONE);
    m_pageObject->SetValue("list", list, V8_PROPERTY_ATTRIBUTE_NONE);
}

// ---- JSMultiPageList

JSMultiPageList::JSMultiPageList(const CefString& subId, std::int32_t listKind, CefRefPtr<CefV8Context> context)
    : BaseJSObject(context)
    , m_subId(subId)
    , m_listKind(listKind)
    , m_page1("page1", context)
    , m_page2("page2", context)
    , m_page3("page3", context)
    , m_sort(JS::ListSorter::instance().getSort(listKind, subId))
    , m_store(std::make_unique<rapidjson::Document>())
{
    // The store must be an object before updateItems calls AddMember or RemoveAllMembers on it.
    m_store->SetObject();
    JS::V8ContextScope scope(m_context);
    // m_pageObject is made before sortAndFillPages, which does nothing while it is null.
    m_pageObject = JS::createV8Object();
    sortAndFillPages();
}

JSMultiPageList::~JSMultiPageList() = default;

bool JSMultiPageList::contextUsable() const
{
    // A page that has gone takes its values with it: nothing is made or shown any more.
    return m_context && m_context->IsValid() && m_pageObject;
}

void JSMultiPageList::sortAndFillPages()
{
    if (!contextUsable())
        return;
    JS::V8ContextScope scope(m_context);
    // The sort is rebuilt from the current items on each call and replaces the one read from
    // ListSorter in the constructor. The windows are filled only after it is built.
    m_sort = JS::makeSort(m_items.begin(), m_items.end(), m_listKind, m_subId);
    fillPage(m_page1.name(), m_page1);
    fillPage(m_page2.name(), m_page2);
    fillPage(m_page3.name(), m_page3);
    // totalCount is the count of all items, not of those shown in any window.
    m_pageObject->SetValue("totalCount", CefV8Value::CreateInt(static_cast<std::int32_t>(m_items.size())),
                           V8_PROPERTY_ATTRIBUTE_NONE);
}

void JSMultiPageList::setSortField(std::int32_t sortType)
{
    // The choice is stored first so that the makeSort call in sortAndFillPages reads it.
    JS::ListSorter::instance().selectSortField(sortType, m_listKind, m_subId);
    sortAndFillPages();
}

JSMultiPageList::ItemPage& JSMultiPageList::windowNamed(const CefString& name)
{
    // Any name other than the two compared here, including "page1" and unknown names, selects
    // page1.
    if (name == m_page2.name())
        return m_page2;
    if (name == m_page3.name())
        return m_page3;
    return m_page1;
}

JSMultiPageList::ItemPage& JSMultiPageList::page(int number)
{
    // Numbers other than 2 and 3, such as 0 or 4, give page1.
    return number == 2 ? m_page2 : number == 3 ? m_page3 : m_page1;
}

void JSMultiPageList::changePageOffset(const CefString& pageName, std::uint32_t lowerBound, std::uint32_t upperBound)
{
    if (!contextUsable())
        return;
    JS::V8ContextScope scope(m_context);
    ItemPage& window = windowNamed(pageName);
    // An unchanged range only logs a warning. The window keeps its list, and its properties are
    // still rewritten below.
    if (lowerBound == window.begin && upperBound == window.end) {
        KELVRA_LOG(Logging::WARNING, jsMultiPageListCategory, "NoChangePageOffset")
            .field("pageName", QString::fromStdString(pageName.ToString()))
            .field("lowerBound", lowerBound)
            .field("upperBound", upperBound);
    } else {
        const auto count = static_cast<std::uint32_t>(m_items.size());
        // Both bounds are clamped to the item count. With 30 items, a request for 20..50 gives
        // begin 20 and end 30, which shows ten items.
        window.begin = std::min(lowerBound, count);
        window.end = std::min(upperBound, count);
        fillPage(pageName, window);
    }
    window.updateProperties();
}

void JSMultiPageList::fillPage(const CefString& name, ItemPage& window)
{
    const auto count = static_cast<std::uint32_t>(m_items.size());
    // The bounds are clamped again because the item count may have shrunk since the window was
    // last set, as after setItems.
    window.begin = std::min(window.begin, count);
    window.end = std::min(window.end, count);
    // A window whose begin lies past its end shows nothing.
    const std::uint32_t shown = window.end > window.begin ? window.end - window.begin : 0;
    // Example: begin 10 and end 34 give an array of 24 whose element 0 is item 10.
    window.list = CefV8Value::CreateArray(static_cast<int>(shown));
    for (std::uint32_t i = 0; i < shown; ++i) {
        const rapidjson::Value& item = *m_items[window.begin + i];
        std::string uniqueId;
        uniqueIdOf(item, uniqueId);
        window.list->SetValue(static_cast<int>(i), getItemObject(uniqueId, item));
    }
    window.updateProperties();
    m_pageObject->SetValue(name, window.v8Object(), V8_PROPERTY_ATTRIBUTE_NONE);
}

CefRefPtr<CefV8Value> JSMultiPageList::getItemObject(const std::string& uniqueId, const rapidjson::Value& item)
{
    // A cached object is returned as is, so its state on the page survives window moves until
    // setItems with refresh clears the cache.
    const auto cached = m_itemObjects.find(uniqueId);
    if (cached != m_itemObjects.end())
        return cached->second;
    CefRefPtr<CefV8Value> object = JS::JSONCefV8Parser::parse(item);
    // A failed parse gives a null value and is not cached, so the item is parsed again on the next
    // fill.
    if (!object)
        return CefV8Value::CreateNull();
    // Values that are not objects are returned without marking.
    if (object->IsObject())
        JS::markObservable(object);
    m_itemObjects.emplace(uniqueId, object);
    return object;
}

void JSMultiPageList::updateItems(const rapidjson::Value& updates)
{
    if (!updates.IsArray()) {
        KELVRA_LOG(Logging::ERROR, jsMultiPageListCategory, "badUpdateItems") << " Expecting an array of item updates";
        return;
    }
    // The index is cleared along with the store because its pointers point into the store's
    // members.
    m_index.clear();
    m_store->RemoveAllMembers();
    rapidjson::Document::AllocatorType& allocator = m_store->GetAllocator();
    std::string uniqueId;
    for (const rapidjson::Value& element : updates.GetArray()) {
        // Elements that are not objects, or that lack a text "uniqueId", are dropped.
        if (!uniqueIdOf(element, uniqueId))
            continue;
        // Name and value are copied with the store's allocator, so they stay valid after the
        // updates array is gone.
        m_store->AddMember(rapidjson::Value(uniqueId.c_str(), static_cast<rapidjson::SizeType>(uniqueId.size()),
                                            allocator),
                           rapidjson::Value(element, allocator), allocator);
    }
    // Indexed once the store has all its members: adding a member may move the ones added before.
    for (auto member = m_store->MemberBegin(); member != m_store->MemberEnd(); ++member)
        m_index.emplace(std::string(member->name.GetString(), member->name.GetStringLength()), &member->value);
}

void JSMultiPageList::setItems(const std::vector<rapidjson::Value*>& items, bool refresh)
{
    // Passing items() back in would otherwise clear the very vector being copied. In that case
    // only the refresh runs.
    if (&items != &m_items) {
        m_items.clear();
        m_items.reserve(items.size());
        // An item the owner did not find in the index is no item.
        std::copy_if(items.begin(), items.end(), std::back_inserter(m_items),
                     [](const rapidjson::Value* item) { return item != nullptr; });
    }
    if (refresh) {
        // Dropping the cached objects makes every shown item be parsed again from its current
        // JSON.
        m_itemObjects.clear();
        sortAndFillPages();
    }
}

rapidjson::Value* JSMultiPageList::findItem(const std::string& uniqueId) const
{
    const auto found = m_index.find(uniqueId);
    // The pointer points into the store and stays valid until the next updateItems removes its
    // members.
    return found == m_index.end() ? nullptr : found->second;
}

} // namespace Views
} // namespace Kelvra

// A paged list held wholly on the render side: the owner hands it every item as JSON, the list keeps one
// copy of each by its "uniqueId", sorts them by the list's stored sort and shows three windows of the
// sorted items ("page1", "page2", "page3") to the page. Item objects are made once per "uniqueId" and
// shown again on every window move until the owner replaces the items with a refresh.
//
//     list.updateItems(batch);                 // owner, with its context entered
//     list.setItems(itemsFromIndex, true);
//     list.changePageOffset("page1", 0, 24);   // a window move from the page
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/fwd.h>

#include "bridge/BaseJSObject.h"
#include "bridge/Sort.h"
#include "platform/cef/CefString.h"

namespace Kelvra {
namespace Views {

class JSMultiPageList : public JS::BaseJSObject {
public:
    class ItemPage : public JS::BaseJSObject {
    public:
        ItemPage(const CefString& name, CefRefPtr<CefV8Context> context);

        CefString objectId() override { return m_name; }
        void refresh() override { updateProperties(); }
        // "begin", "end" and "list" on the window's object.
        virtual void updateProperties();

        const CefString& name() const { return m_name; }
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        CefRefPtr<CefV8Value> list;

    private:
        CefString m_name;
    };

    JSMultiPageList(const CefString& subId, std::int32_t listKind, CefRefPtr<CefV8Context> context);
    ~JSMultiPageList() override;
    JSMultiPageList(const JSMultiPageList&) = delete;
    JSMultiPageList& operator=(const JSMultiPageList&) = delete;

    CefString objectId() override { return CefString(); }
    void refresh() override { sortAndFillPages(); }
    virtual void sortAndFillPages();
    // A column choice: the current field again flips the direction; the choice is stored.
    virtual void setSortField(std::int32_t sortType);

    // Any name but "page2" and "page3" moves page1; the list object also shows the window under that name.
    void changePageOffset(const CefString& pageName, std::uint32_t lowerBound, std::uint32_t upperBound);
    // Replaces the stored copies and the index by the objects of the array; the shown items stay until
    // setItems.
    void updateItems(const rapidjson::Value& updates);
    void setItems(const std::vector<rapidjson::Value*>& items, bool refresh);

    // The stored copy of the item, the first one of the last update with this "uniqueId"; null when none.
    rapidjson::Value* findItem(const std::string& uniqueId) const;
    const std::vector<rapidjson::Value*>& items() const { return m_items; }
    const JS::Sort& sort() const { return m_sort; }
    ItemPage& page(int number);

private:
    void fillPage(const CefString& name, ItemPage& window);
    CefRefPtr<CefV8Value> getItemObject(const std::string& uniqueId, const rapidjson::Value& item);
    ItemPage& windowNamed(const CefString& name);
    bool contextUsable() const;

    std::vector<rapidjson::Value*> m_items;
    std::unordered_map<std::string, CefRefPtr<CefV8Value>> m_itemObjects;
    CefString m_subId;
    std::int32_t m_listKind;
    ItemPage m_page1;
    ItemPage m_page2;
    ItemPage m_page3;
    JS::Sort m_sort;
    std::unique_ptr<rapidjson::Document> m_store;
    std::unordered_map<std::string, rapidjson::Value*> m_index;
};

} // namespace Views
} // namespace Kelvra

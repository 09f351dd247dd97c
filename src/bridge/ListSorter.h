// The sort choices of every list, per signed-in customer, kept in the local storage across restarts.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "bridge/Sort.h"
#include "platform/cef/CefString.h"
#include "storage/StorageObject.h"

namespace Kelvra {
namespace JS {

class ListSorter : public CustomerStorageObject {
public:
    static ListSorter& instance();

    Sort getSort(std::int32_t listType, const CefString& subId);
    // A click on a column: a new field takes its own default direction, the same field flips.
    void selectSortField(std::int32_t field, std::int32_t listType, const CefString& subId);
    void setSort(std::int32_t field, std::int32_t listType, const CefString& subId, bool ascending);
    // Whether a change of these library fields calls for sorting the list again.
    bool hasSortField(std::int32_t listType, const CefString& subId, const std::set<int>& changedFields);

    static std::string makeKey(std::int32_t listType, const CefString& subId);
    static int changedFieldNumber(std::int32_t field);

    void deserialize(const StorageItem& item) override;
    void serialize(StorageItem& item) override;
    void onLoadFailed() override;

protected:
    ListSorter();
    ~ListSorter() = default;

private:
    void change(std::int32_t listType, const CefString& subId, const Sort& sort);
    void storeMerged();
    void mergeStored(const std::map<std::string, Sort>& stored);
    void keepChangedEntries(std::map<std::string, Sort>& table);

    // The stored table's answer arrives on the storage's thread.
    mutable std::recursive_mutex m_lock;
    std::map<std::string, Sort> m_sorts;
    // The lists whose sort this process changed: the other process's choices for other lists are kept
    // when this one stores the table.
    std::set<std::string> m_changed;
    // The storage key of the table those changes belong to.
    std::string m_changedUnder;
};

} // namespace JS
} // namespace Kelvra

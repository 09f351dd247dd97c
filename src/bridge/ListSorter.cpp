#include "bridge/ListSorter.h"

#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/version.hpp>

#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"

namespace boost {
namespace serialization {

template <class Archive> void serialize(Archive& archive, Kelvra::JS::Sort& sort, const unsigned int)
{
    archive& sort.field;
    archive& sort.ascending;
}

} // namespace serialization
} // namespace boost

namespace Kelvra {
namespace JS {

namespace {

// The stored form of the table: the sorts map only.
struct StoredTable {
    std::map<std::string, Sort> sorts;

    template <class Archive> void serialize(Archive& archive, const unsigned int) { archive& sorts; }
};

} // namespace

} // namespace JS
} // namespace Kelvra

BOOST_CLASS_VERSION(Kelvra::JS::Sort, 1)
BOOST_CLASS_VERSION(Kelvra::JS::StoredTable, 1)

namespace Kelvra {
namespace JS {

ListSorter& ListSorter::instance()
{
    // Kept to the end of the process: storage answers may arrive while it ends.
    static ListSorter* sorter = [] {
        auto* created = new ListSorter();
        created->load();
        return created;
    }();
    return *sorter;
}

ListSorter::ListSorter()
    : CustomerStorageObject("ListSorter", "setting", "obj", true)
{
}

std::string ListSorter::makeKey(std::int32_t listType, const CefString& subId)
{
    return Sort::listTypeName(listType) + "_" + subId.ToString();
}

Sort ListSorter::getSort(std::int32_t listType, const CefString& subId)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto found = m_sorts.find(makeKey(listType, subId));
    return found == m_sorts.end() ? Sort::defaultSort(listType) : found->second;
}

void ListSorter::change(std::int32_t listType, const CefString& subId, const Sort& sort)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::string key = makeKey(listType, subId);
    m_sorts[key] = sort;
    if (m_changedUnder != this->key().text()) {
        m_changed.clear();
        m_changedUnder = this->key().text();
    }
    m_changed.insert(key);
    storeMerged();
}

void ListSorter::selectSortField(std::int32_t field, std::int32_t listType, const CefString& subId)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto found = m_sorts.find(makeKey(listType, subId));
    Sort sort(static_cast<Sort::Field>(field), Sort::defaultAscending(field), false);
    if (found != m_sorts.end() && found->second.field == field)
        sort.ascending = !found->second.ascending;
    sort.isDefault = sort.matchesDefaultOf(listType);
    change(listType, subId, sort);
}

void ListSorter::setSort(std::int32_t field, std::int32_t listType, const CefString& subId, bool ascending)
{
    Sort sort(static_cast<Sort::Field>(field), ascending, false);
    sort.isDefault = sort.matchesDefaultOf(listType);
    change(listType, subId, sort);
}

int ListSorter::changedFieldNumber(std::int32_t field)
{
    switch (field) {
    case Sort::trackNumber:
        return 27;
    case Sort::discNumber:
        return 28;
    case Sort::album:
        return 19;
    case Sort::title:
        return 11;
    case Sort::artist:
        return 2;
    case Sort::downloadDate:
        return 32;
    case Sort::releaseDate:
        return 21;
    case Sort::lyrics:
        return 26;
    case Sort::isOvalo:
        return 13;
    case Sort::duration:
        return 6;
    case Sort::creationDate:
        return 30;
    case Sort::uploadDate:
        return 31;
    case Sort::datePurchased:
        return 33;
    default:
        return -1;
    }
}

bool ListSorter::hasSortField(std::int32_t listType, const CefString& subId, const std::set<int>& changedFields)
{
    const int number = changedFieldNumber(getSort(listType, subId).field);
    return number >= 0 && changedFields.count(number) > 0;
}

void ListSorter::deserialize(const StorageItem& item)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (item.data().empty())
        return;
    StoredTable table;
    item.loadObject(table);
    keepChangedEntries(table.sorts);
    m_sorts.swap(table.sorts);
}

void ListSorter::serialize(StorageItem& item)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    item.saveObject(StoredTable{m_sorts});
}

void ListSorter::onLoadFailed()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::map<std::string, Sort> kept;
    keepChangedEntries(kept);
    m_sorts.swap(kept);
}

// A render process's table arrives through the browser some time after the lists have started: a choice
// made meanwhile for this customer is newer than the stored one and stays. Choices made under another
// key (another customer, or before the sign-in) do not carry over.
void ListSorter::keepChangedEntries(std::map<std::string, Sort>& table)
{
    if (m_changedUnder != key().text()) {
        m_changed.clear();
        return;
    }
    for (const std::string& changed : m_changed) {
        const auto found = m_sorts.find(changed);
        if (found != m_sorts.end())
            table[changed] = found->second;
    }
}

// Both processes keep a table of their own and store it whole: before storing, the stored table's
// entries for lists this process has not changed are taken over, so the other process's choices stay.
void ListSorter::storeMerged()
{
    LocalStorage& storage = LocalStorage::instance();
    if (!storage.isAvailable()) {
        store();
        return;
    }
    storage.getValue(key(), [this](const StorageItem& item) {
        try {
            StoredTable stored;
            if (!item.data().empty())
                item.loadObject(stored);
            mergeStored(stored.sorts);
        } catch (const std::exception&) {
            // An unreadable stored table has nothing to keep.
        }
        store();
    });
}

void ListSorter::mergeStored(const std::map<std::string, Sort>& stored)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (const auto& entry : stored) {
        if (!m_changed.count(entry.first))
            m_sorts[entry.first] = entry.second;
    }
}

} // namespace JS
} // namespace Kelvra

// The selection list reader: ids grouped by kind in list order, repeats kept, and every entry that is
// not a dictionary or lacks a text kind or id passed over.

#include "media/parsers/SelectionList.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/cef/CefValues.h"

namespace {

using IdsByKind = std::map<std::string, std::vector<std::string>>;

CefRefPtr<CefDictionaryValue> item(const char* type, const char* id, const char* idKey = "libraryId")
{
    CefRefPtr<CefDictionaryValue> entry = CefDictionaryValue::Create();
    if (type)
        entry->SetString("type", type);
    if (id)
        entry->SetString(idKey, id);
    return entry;
}

CefRefPtr<CefDictionaryValue> requestWith(CefRefPtr<CefListValue> list)
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    dictionary->SetList("selectionList", list);
    return dictionary;
}

CefRefPtr<CefDictionaryValue> request(const std::vector<CefRefPtr<CefDictionaryValue>>& items)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    for (std::size_t index = 0; index < items.size(); ++index)
        list->SetDictionary(index, items[index]);
    return requestWith(list);
}

TEST(SelectionList, GroupsIdsByKindInListOrder)
{
    EXPECT_EQ(parseSelectionList(request({item("track", "1"), item("album", "2"), item("track", "3")}), "libraryId"),
        (IdsByKind{{"album", {"2"}}, {"track", {"1", "3"}}}));
    EXPECT_EQ(parseSelectionList(request({item("track", "7"), item("track", "7")}), "libraryId"),
        (IdsByKind{{"track", {"7", "7"}}}));
    // The id key is the caller's; texts come out as UTF-8.
    EXPECT_EQ(parseSelectionList(request({item("album", "\xC3\xA9t\xC3\xA9", "asin")}), "asin"),
        (IdsByKind{{"album", {"\xC3\xA9t\xC3\xA9"}}}));
    // Kinds are ordered by their bytes: upper case before lower, and a byte above 0x7F last.
    EXPECT_EQ(parseSelectionList(request({item("\xC3\xA9", "1"), item("b", "2"), item("B", "3")}), "libraryId"),
        (IdsByKind{{"B", {"3"}}, {"b", {"2"}}, {"\xC3\xA9", {"1"}}}));
}

TEST(SelectionList, MissingOrEmptyListsGiveNothing)
{
    EXPECT_TRUE(parseSelectionList(CefDictionaryValue::Create(), "libraryId").empty());
    EXPECT_TRUE(parseSelectionList(requestWith(CefListValue::Create()), "libraryId").empty());
    EXPECT_TRUE(parseSelectionList(nullptr, "libraryId").empty());
    CefRefPtr<CefDictionaryValue> notAList = CefDictionaryValue::Create();
    notAList->SetString("selectionList", "track");
    EXPECT_TRUE(parseSelectionList(notAList, "libraryId").empty());
}

TEST(SelectionList, PassesOverIncompleteEntries)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    list->SetDictionary(0, item("track", nullptr));
    list->SetDictionary(1, item("track", ""));
    list->SetInt(2, 42);
    list->SetDictionary(3, item(nullptr, "4"));
    list->SetDictionary(4, item("", "5"));
    list->SetDictionary(5, item("track", "6", "id"));
    CefRefPtr<CefDictionaryValue> numericId = item("album", nullptr);
    numericId->SetInt("libraryId", 7);
    list->SetDictionary(6, numericId);
    list->SetDictionary(7, item("album", "8"));
    const CefRefPtr<CefDictionaryValue> dictionary = requestWith(list);

    EXPECT_EQ(parseSelectionList(dictionary, "libraryId"), (IdsByKind{{"album", {"8"}}}));
    // The request is left as it was.
    EXPECT_EQ(dictionary->GetList("selectionList")->GetSize(), 8u);
}

} // namespace

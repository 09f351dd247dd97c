/*
 * Walks the list under "selectionList" and files each entry's id, read under idKey, into the
 * vector for its "type". A missing dictionary or list gives an empty map.
 */
#include "media/parsers/SelectionList.h"

#include "native/Util/Strings.h"
#include "platform/cef/CefValues.h"

std::map<std::string, std::vector<std::string>> parseSelectionList(
    CefRefPtr<CefDictionaryValue> dictionary, const CefString& idKey)
{
    std::map<std::string, std::vector<std::string>> idsByKind;
    if (!dictionary || !dictionary->HasKey("selectionList"))
        return idsByKind;
    const CefRefPtr<CefListValue> list = dictionary->GetList("selectionList");
    if (!list)
        return idsByKind;
    for (std::size_t index = 0; index < list->GetSize(); ++index) {
        const CefRefPtr<CefDictionaryValue> entry = list->GetDictionary(index);
        if (!entry || !entry->HasKey(idKey) || !entry->HasKey("type"))
            continue;
        const std::string id = Foundation::toUtf8(entry->GetString(idKey));
        const std::string kind = Foundation::toUtf8(entry->GetString("type"));
        // Entries with an empty id or kind are dropped, so no empty key or id ever reaches the
        // map.
        if (!id.empty() && !kind.empty())
            idsByKind[kind].push_back(id);
    }
    return idsByKind;
}

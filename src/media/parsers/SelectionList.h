// The ids of a selection of library items grouped by kind, read from the "selectionList" entry of a
// request dictionary: each entry names its kind under "type" and its id under a key the receiving
// feature chooses (the download queue uses "libraryId").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/cef/CefBase.h"

class CefDictionaryValue;
class CefString;

// Kind to ids, UTF-8; kinds in byte order, ids in list order with repeats kept. Entries that are not
// dictionaries, or whose kind or id is missing, empty or not a text, are passed over.
std::map<std::string, std::vector<std::string>> parseSelectionList(
    CefRefPtr<CefDictionaryValue> dictionary, const CefString& idKey);

// What a render process asked of the helper: the "helperMessage" texts of its "SyncForHelper" messages.
#pragma once

#include <string>
#include <vector>

#include "platform/cef/CefProcessMessage.h"

namespace RenderTest {

// Checks that each message carries one dictionary with that one key.
inline std::vector<std::u16string> helperMessagesOf(const std::vector<CefRefPtr<CefProcessMessage>>& messages)
{
    std::vector<std::u16string> texts;
    for (const CefRefPtr<CefProcessMessage>& message : messages) {
        CefRefPtr<CefListValue> arguments = message->GetArgumentList();
        CefRefPtr<CefDictionaryValue> body = arguments ? arguments->GetDictionary(0) : nullptr;
        if (!body || arguments->GetSize() != 1 || body->GetSize() != 1
            || body->GetType(u"helperMessage") != VTYPE_STRING) {
            texts.push_back(u"<malformed SyncForHelper>");
            continue;
        }
        texts.push_back(body->GetString(u"helperMessage").ToString16());
    }
    return texts;
}

} // namespace RenderTest

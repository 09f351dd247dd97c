// The value texts a cross-process object sent to the render end of the pipe since the last look, in
// order: a marker message sent after them ends the reading.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"

namespace IpcTest {

inline std::vector<std::u16string> sentValues(
    RawPipe& render, const std::string& valueMessageName, const std::string& markerName)
{
    Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
    std::vector<std::u16string> values;
    for (;;) {
        const std::optional<Bytes> frame = render.readFrame(std::chrono::seconds(5));
        if (!frame) {
            ADD_FAILURE() << "the marker did not arrive";
            return values;
        }
        CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
        if (!message) {
            ADD_FAILURE() << "a frame that does not decode";
            return values;
        }
        if (message->GetName().ToString() == markerName)
            return values;
        EXPECT_EQ(message->GetName().ToString(), valueMessageName);
        CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
        values.push_back(body ? body->GetString("value").ToString16() : u"<no body>");
    }
}

} // namespace IpcTest

// The browser process's end of the pipe, played by a test of the render side: a bare listening socket
// at the pipe's path that the render process's router connects to, and a reader of the messages it
// sends. A marker message sent after the code under test shows that everything sent before it has
// arrived, so a test can also tell that something was not sent.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "platform/win/WinPipe.h"

namespace RenderTest {

class BrowserEnd {
public:
    static constexpr const char* markerName = "EndOfTestMessages";

    BrowserEnd()
        : m_path(WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()))
        , m_server(m_path)
    {
    }

    bool listening() const { return !m_path.empty() && m_server.valid(); }

    // Takes the render process's connection, made by the router's init.
    bool accept(std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        m_pipe = m_server.accept(deadline);
        return m_pipe.valid();
    }

    // Sends the marker from the render side; the channel keeps the order of sends.
    static void sendMarker()
    {
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
    }

    // Every message that arrived before the marker, in order; false when the marker did not come.
    bool readUntilMarker(std::vector<CefRefPtr<CefProcessMessage>>& messages,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        for (;;) {
            const std::optional<IpcTest::Bytes> frame = m_pipe.readFrame(deadline);
            if (!frame)
                return false;
            CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message)
                return false;
            if (message->GetName().ToString() == markerName)
                return true;
            messages.push_back(message);
        }
    }

    // The messages of one name that arrived before the marker.
    bool namedUntilMarker(const std::string& name, std::vector<CefRefPtr<CefProcessMessage>>& named)
    {
        std::vector<CefRefPtr<CefProcessMessage>> all;
        if (!readUntilMarker(all))
            return false;
        for (const CefRefPtr<CefProcessMessage>& message : all) {
            if (message->GetName().ToString() == name)
                named.push_back(message);
        }
        return true;
    }

private:
    std::string m_path;
    IpcTest::RawServer m_server;
    IpcTest::RawPipe m_pipe;
};

// The "helperMessage" texts of "SyncForHelper" messages, checking that each carries one dictionary
// with that one key.
inline std::vector<std::u16string> helperMessagesOf(const std::vector<CefRefPtr<CefProcessMessage>>& messages)
{
    std::vector<std::u16string> texts;
    for (const CefRefPtr<CefProcessMessage>& message : messages) {
        CefRefPtr<CefListValue> arguments = message->GetArgumentList();
        CefRefPtr<CefDictionaryValue> body = arguments ? arguments->GetDictionary(0) : nullptr;
        if (!body || arguments->GetSize() != 1 || body->GetSize() != 1 || body->GetType(u"helperMessage") != VTYPE_STRING) {
            texts.push_back(u"<malformed SyncForHelper>");
            continue;
        }
        texts.push_back(body->GetString(u"helperMessage").ToString16());
    }
    return texts;
}

} // namespace RenderTest

// State that exists once in each process and is kept equal by messages: the whole state travels as one
// text in {"value": text}. A subclass writes and reads its state and reacts to a new one.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/StringImpl.h"
#include "platform/cef/CefString.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class CrossProcessObject {
public:
    CrossProcessObject(const CefString& objectName, int threadId, bool startsNotReady);
    virtual ~CrossProcessObject();
    CrossProcessObject(const CrossProcessObject&) = delete;
    CrossProcessObject& operator=(const CrossProcessObject&) = delete;

    // Sends the state to the other process, then calls onUpdate; nothing while not ready.
    void sendValue();
    void handleCrossProcessMsg(const std::vector<boost::any>& arguments);

    bool isReady() const { return m_ready.load(); }

protected:
    virtual void onUpdate() = 0;
    virtual void readState(const Foundation::StringImpl& text) = 0;
    virtual Foundation::StringImpl writeState() = 0;
    void setReady(bool ready) { m_ready = ready; }
    // Subclasses call it last in their constructors: the other process's messages reach the object
    // (on its thread) only once it is whole. In the render process it also asks for the state.
    void subscribe();
    // Subclasses call it first in their destructors: a handler still running on its thread then
    // finishes before the subclass part is gone, and none starts afterwards.
    void releaseSubscriptions();

private:
    std::atomic<bool> m_ready;
    int m_threadId;
    CefString m_valueMessageName;
    CefString m_refreshMessageName;
    boost::shared_ptr<Event::Connection> m_valueSubscription;
    boost::shared_ptr<Event::Connection> m_refreshSubscription;
};

} // namespace Kelvra

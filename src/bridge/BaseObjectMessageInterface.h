// The link between the two halves of one mirrored object, named by its id: the browser half sends its
// state as text, the render half asks for a refresh or says it is gone.
#pragma once

#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/cef/CefString.h"

namespace Kelvra {
namespace Event {
class Connection;
}

namespace JS {

class BaseObjectMessageInterface {
public:
    BaseObjectMessageInterface(const std::string& objectId, int threadId);
    virtual ~BaseObjectMessageInterface();

    virtual void sendUpdate(const CefString& text);
    virtual void onUpdateObject(const CefString&) { }
    virtual void onDestroyObject() { }
    virtual void onRefreshObject() { }

    void sendDestroy();
    void sendRefresh();

protected:
    // Subclasses call it first in their destructors: a handler still running on its thread then
    // finishes before the subclass part is gone, and none starts afterwards.
    void releaseSubscriptions() { m_subscriptions.clear(); }

private:
    void onMessage(const std::vector<boost::any>& arguments);

    CefString m_updateName;
    CefString m_destroyName;
    CefString m_refreshName;
    std::vector<boost::shared_ptr<Event::Connection>> m_subscriptions;
};

} // namespace JS
} // namespace Kelvra

// The link through which a render-side module asks its browser-side broker to create an object, and
// learns whether it succeeded.
#pragma once

#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/cef/CefValues.h"

namespace Kelvra {
namespace Event {
class Connection;
}

namespace JS {

class CollectionProxyInterface {
public:
    CollectionProxyInterface(const CefString& requestName, const CefString& responseName, int threadId);
    virtual ~CollectionProxyInterface();

    virtual void onCreateObject(CefRefPtr<CefDictionaryValue> request) = 0;
    virtual void onCreateObjectResponse(CefRefPtr<CefDictionaryValue> response, bool success) = 0;

    void sendRequest(CefRefPtr<CefDictionaryValue> request);
    // Sends a copy of the dictionary with "success" set; the caller's dictionary is unchanged.
    void sendResponse(CefRefPtr<CefDictionaryValue> response, bool success);

protected:
    // Subclasses call it first in their destructors: a handler still running on its thread then
    // finishes before the subclass part is gone, and none starts afterwards.
    void releaseSubscriptions() { m_subscriptions.clear(); }

private:
    void onMessage(const std::vector<boost::any>& arguments);

    CefString m_requestName;
    CefString m_responseName;
    std::vector<boost::shared_ptr<Event::Connection>> m_subscriptions;
};

} // namespace JS
} // namespace Kelvra

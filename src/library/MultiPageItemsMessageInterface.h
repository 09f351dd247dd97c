// The messages between the two halves of a paged list page: the render side asks to move a window,
// change the sort or filter, and fetch items, ids, indexes or track ids; the browser-side model hears
// them in its hooks and answers the fetches, which run the waiting JavaScript callbacks once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "bridge/Callback.h"
#include "bridge/PageSectionStoreInterface.h"
#include "bridge/Sort.h"
#include "platform/cef/CefValues.h"

namespace Kelvra {
namespace ViewModel {

// The concrete page constructs the virtual store base with the same page name and thread.
class MultiPageItemsMessageInterface : public virtual PageSectionStoreInterface {
public:
    MultiPageItemsMessageInterface(const std::string& pageName, int threadId,
                                   CefRefPtr<CefV8Context> context = nullptr);
    ~MultiPageItemsMessageInterface() override;

    virtual void changePageOffset(const std::string& pageName, int lowerBound, int upperBound,
                                  const std::string& subId);
    virtual void changePageSort(JS::Sort::Field field, const std::string& subId, const std::string& direction);
    virtual void changePageFilter(const std::string& filterType, const std::string& value);
    virtual void getIdObjectForRange(int begin, int end, CefRefPtr<JS::Callback> callback, const std::string& subId);
    virtual void getIndexById(const std::string& id, CefRefPtr<JS::Callback> callback, const std::string& subId);
    virtual void getTrackIdList(CefRefPtr<JS::Callback> callback, const std::string& subId);
    virtual void getItemsForRange(int begin, int end, CefRefPtr<JS::Callback> callback, const std::string& subId);

    virtual void onChangePageOffset(const std::string&, int, int, const std::string&) { }
    virtual void onChangeSort(JS::Sort::Field, const std::string&, const std::string&) { }
    virtual void onChangePageFilter(const std::string&, const std::string&) { }
    virtual void onGetIdObjectForRange(int, int, int, const std::string&) { }
    virtual void onGetIndexById(const std::string&, int, const std::string&) { }
    virtual void onGetTrackIdList(int, const std::string&) { }
    virtual void onGetItemsForRange(int, int, int, const std::string&) { }
    virtual void onRequestMoreData(int) { }

    void sendGetIdObjectForRangeResponse(int operationId, const std::string& response);
    void sendGetIndexByIdResponse(int operationId, const std::string& response);
    void sendGetTrackIdListResponse(int operationId, const std::string& response);
    void sendGetItemsForRangeResponse(int operationId, const std::string& response);
    void sendRequestMoreData(int numberOfItems);
    // Runs the callback waiting under the id with the response as a V8 value, once; an id that
    // nothing waits under is dropped.
    void completeOperation(int operationId, const std::string& response);

private:
    enum Message {
        ChangePageOffset,
        ChangePageSort,
        ChangePageFilter,
        GetIdObjectForRange,
        GetIndexById,
        GetTrackIdList,
        GetItemsForRange,
        GetIdObjectForRangeResponse,
        GetIndexByIdResponse,
        GetTrackIdListResponse,
        GetItemsForRangeResponse,
        RequestMoreData,
        MessageCount,
    };

    int registerOperation(CefRefPtr<JS::Callback> callback);
    void send(Message message, CefRefPtr<CefDictionaryValue> body);
    void sendResponse(Message message, int operationId, const std::string& response);
    void onPagedListMessage(const std::vector<boost::any>& arguments);
    void dispatch(Message message, CefRefPtr<CefDictionaryValue> body);

    std::vector<CefString> m_names;
    std::vector<boost::shared_ptr<Event::Connection>> m_pagedListSubscriptions;
    std::map<std::int32_t, CefRefPtr<JS::Callback>> m_pending;
    CefRefPtr<CefV8Context> m_context;
};

} // namespace ViewModel
} // namespace Kelvra

/*
 * Carries one page's paged-list traffic between processes. Each message kind has a name built from
 * the page name, and the same names are both sent and subscribed to, so one class serves either
 * end. A request that expects an answer stores its callback under a new operation id. The other
 * end replies with a *Response message carrying that id and a JSON string, and completeOperation
 * parses it and runs the callback in the page's V8 context. All other messages are dispatched
 * straight to the on* handlers.
 */
#include "library/MultiPageItemsMessageInterface.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "bridge/JSONCefV8Parser.h"
#include "bridge/JSONUtils.h"
#include "native/Util/Event/Broker.h"

namespace Kelvra {
namespace ViewModel {

namespace {

// Shared by every page of the process; used on the render main thread only.
std::int32_t operationCounter = 0;

// send and onPagedListMessage both index m_names by Message value, so this list must follow the
// enum's order from ChangePageOffset on. The RequestMoreData name, appended after it with a
// different pattern, must sit at RequestMoreData's index.
const char* const operationWords[] = {
    "changePageOffset",
    "changePageSort",
    "changePageFilter",
    "getIdObjectForRange",
    "getIndexById",
    "getTrackIdList",
    "getItemsForRange",
    "getIdObjectForRangeResponse",
    "getIndexByIdResponse",
    "getTrackIdListResponse",
    "getItemsForRangeResponse",
};

std::string text(const CefRefPtr<CefDictionaryValue>& body, const char* key)
{
    return body->GetString(key).ToString();
}

} // namespace

MultiPageItemsMessageInterface::MultiPageItemsMessageInterface(const std::string& pageName, int threadId,
                                                               CefRefPtr<CefV8Context> context)
    : PageSectionStoreInterface(pageName, threadId)
    , m_context(context)
{
    // For page "P" the names become e.g. "MultiPageItemsMessage_P_getIndexById" and
    // "MultiPageItemsMessage_RequestMoreData_P". Every name shares one handler on the given
    // thread.
    for (const char* word : operationWords)
        m_names.emplace_back("MultiPageItemsMessage_" + pageName + "_" + word);
    m_names.emplace_back("MultiPageItemsMessage_RequestMoreData_" + pageName);
    const Event::Slot handler = [this](const std::vector<boost::any>& arguments) { onPagedListMessage(arguments); };
    for (const CefString& name : m_names)
        m_pagedListSubscriptions.push_back(Event::subscribeOnThread(name.ToString(), handler, threadId));
}

MultiPageItemsMessageInterface::~MultiPageItemsMessageInterface()
{
    // Subscriptions are released before the pending callbacks. Any callback still waiting for its
    // response is dropped without being run.
    m_pagedListSubscriptions.clear();
    m_pending.clear();
}

void MultiPageItemsMessageInterface::send(Message message, CefRefPtr<CefDictionaryValue> body)
{
    Ipc::sendMessageToOtherProcess(body, m_names[message]);
}

int MultiPageItemsMessageInterface::registerOperation(CefRefPtr<JS::Callback> callback)
{
    // Pre-increment, so the first id in the process is 1. Because all pages share one counter, an
    // id is unique across them.
    const std::int32_t operationId = ++operationCounter;
    m_pending[operationId] = callback;
    return operationId;
}

void MultiPageItemsMessageInterface::changePageOffset(const std::string& pageName, int lowerBound, int upperBound,
                                                      const std::string& subId)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("pageName", pageName);
    body->SetInt("lowerBound", lowerBound);
    body->SetInt("upperBound", upperBound);
    body->SetString("subId", subId);
    send(ChangePageOffset, body);
}

void MultiPageItemsMessageInterface::changePageSort(JS::Sort::Field field, const std::string& subId,
                                                    const std::string& direction)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    // The sort field travels as its name and is turned back with fieldFromName on receipt.
    body->SetString("field", JS::Sort::fieldName(field));
    body->SetString("subId", subId);
    body->SetString("dir", direction);
    send(ChangePageSort, body);
}

void MultiPageItemsMessageInterface::changePageFilter(const std::string& filterType, const std::string& value)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("filterType", filterType);
    body->SetString("value", value);
    send(ChangePageFilter, body);
}

void MultiPageItemsMessageInterface::getIdObjectForRange(int begin, int end, CefRefPtr<JS::Callback> callback,
                                                         const std::string& subId)
{
    const int operationId = registerOperation(callback);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt("begin", begin);
    body->SetInt("end", end);
    body->SetInt("operationId", operationId);
    body->SetString("subId", subId);
    send(GetIdObjectForRange, body);
}

void MultiPageItemsMessageInterface::getIndexById(const std::string& id, CefRefPtr<JS::Callback> callback,
                                                  const std::string& subId)
{
    const int operationId = registerOperation(callback);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("id", id);
    body->SetInt("operationId", operationId);
    body->SetString("subId", subId);
    send(GetIndexById, body);
}

void MultiPageItemsMessageInterface::getTrackIdList(CefRefPtr<JS::Callback> callback, const std::string& subId)
{
    const int operationId = registerOperation(callback);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt("operationId", operationId);
    body->SetString("subId", subId);
    send(GetTrackIdList, body);
}

void MultiPageItemsMessageInterface::getItemsForRange(int begin, int end, CefRefPtr<JS::Callback> callback,
                                                      const std::string& subId)
{
    const int operationId = registerOperation(callback);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt("begin", begin);
    body->SetInt("end", end);
    body->SetInt("operationId", operationId);
    body->SetString("subId", subId);
    send(GetItemsForRange, body);
}

void MultiPageItemsMessageInterface::sendResponse(Message message, int operationId, const std::string& response)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt("operationId", operationId);
    body->SetString("response", response);
    send(message, body);
}

void MultiPageItemsMessageInterface::sendGetIdObjectForRangeResponse(int operationId, const std::string& response)
{
    sendResponse(GetIdObjectForRangeResponse, operationId, response);
}

void MultiPageItemsMessageInterface::sendGetIndexByIdResponse(int operationId, const std::string& response)
{
    sendResponse(GetIndexByIdResponse, operationId, response);
}

void MultiPageItemsMessageInterface::sendGetTrackIdListResponse(int operationId, const std::string& response)
{
    sendResponse(GetTrackIdListResponse, operationId, response);
}

void MultiPageItemsMessageInterface::sendGetItemsForRangeResponse(int operationId, const std::string& response)
{
    sendResponse(GetItemsForRangeResponse, operationId, response);
}

void MultiPageItemsMessageInterface::sendRequestMoreData(int numberOfItems)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    // The count travels under the capitalised key "NumItems", which dispatch reads back under the
    // same key.
    body->SetInt("NumItems", numberOfItems);
    send(RequestMoreData, body);
}

void MultiPageItemsMessageInterface::completeOperation(int operationId, const std::string& response)
{
    // An id that is unknown here, whether already answered or never registered, is ignored.
    const auto found = m_pending.find(operationId);
    if (found == m_pending.end())
        return;
    // The context is entered only when it is not already the current one, and exited only in that
    // case. This means a call made from inside the page's context does not enter it twice.
    const bool enter = m_context
        && (!CefV8Context::InContext() || !CefV8Context::GetCurrentContext()->IsSame(m_context));
    if (enter)
        m_context->Enter();
    rapidjson::Document document;
    JS::getDocument(response, document);
    const CefRefPtr<CefV8Value> value = JS::JSONCefV8Parser::parse(document);
    // The entry is removed before the callback runs, so a second response with the same id finds
    // nothing. A callback that starts a new request therefore changes m_pending only after this
    // entry is gone.
    const CefRefPtr<JS::Callback> callback = found->second;
    m_pending.erase(found);
    if (callback)
        callback->run({value});
    if (enter)
        m_context->Exit();
}

void MultiPageItemsMessageInterface::onPagedListMessage(const std::vector<boost::any>& arguments)
{
    // Arguments that carry no process message are ignored, as are names not in this page's list.
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    const CefString name = message->GetName();
    for (int index = 0; index < MessageCount; ++index) {
        if (name == m_names[index]) {
            CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
            // A missing argument dictionary is replaced by an empty one, so the switch can read
            // keys without a null check.
            dispatch(static_cast<Message>(index), body ? body : CefDictionaryValue::Create());
            return;
        }
    }
}

void MultiPageItemsMessageInterface::dispatch(Message message, CefRefPtr<CefDictionaryValue> body)
{
    switch (message) {
    case ChangePageOffset:
        onChangePageOffset(text(body, "pageName"), body->GetInt("lowerBound"), body->GetInt("upperBound"),
                           text(body, "subId"));
        break;
    case ChangePageSort:
        onChangeSort(JS::Sort::fieldFromName(text(body, "field")), text(body, "subId"), text(body, "dir"));
        break;
    case ChangePageFilter:
        onChangePageFilter(text(body, "filterType"), text(body, "value"));
        break;
    case GetIdObjectForRange:
        onGetIdObjectForRange(body->GetInt("begin"), body->GetInt("end"), body->GetInt("operationId"),
                              text(body, "subId"));
        break;
    case GetIndexById:
        onGetIndexById(text(body, "id"), body->GetInt("operationId"), text(body, "subId"));
        break;
    case GetTrackIdList:
        onGetTrackIdList(body->GetInt("operationId"), text(body, "subId"));
        break;
    case GetItemsForRange:
        onGetItemsForRange(body->GetInt("begin"), body->GetInt("end"), body->GetInt("operationId"),
                           text(body, "subId"));
        break;
    // Every response kind ends in completeOperation; the kind is not compared with the kind of the
    // original request.
    case GetIdObjectForRangeResponse:
    case GetIndexByIdResponse:
    case GetTrackIdListResponse:
    case GetItemsForRangeResponse:
        completeOperation(body->GetInt("operationId"), text(body, "response"));
        break;
    case RequestMoreData:
        onRequestMoreData(body->GetInt("NumItems"));
        break;
    // MessageCount only sizes the name list and never names a real message.
    case MessageCount:
        break;
    }
}

} // namespace ViewModel
} // namespace Kelvra

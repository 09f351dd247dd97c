/*
 * Checks the arguments of the page's paging calls and forwards each call to the page object its
 * first argument names, when that object implements MultiPageItemsMessageInterface. Every handler
 * returns true. Bad arguments reach the page as a script exception, and success sets the return
 * value to true. The range, index and id-list calls wrap a script function in a Callback that the
 * list is handed for its answer. The table of page objects belongs to the owner and is only read
 * here.
 */
#include "bridge/JSMultiPageListApiObject.h"

#include <string>

#include "library/MultiPageItemsMessageInterface.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace JS {

namespace {

const char* const jsMultiPageListApiObjectCategory = "JSMultiPageListApiObject";
const char* const incorrectArguments = "incorrectArguments";
const char* const unknownId = "unknownId";

// Writes an ERROR record with this file's category, the given event, the given line field and the
// calling function's name.
void logError(const QString& function, const char* event, std::int32_t line)
{
    Logging::LogRecord record(0);
    record.setEvent(event).setLevel(Logging::ERROR).setCategory(jsMultiPageListApiObjectCategory).setLine(line).addField("function", function);
    Logging::instance().write(record);
}

// The page sees a script exception whose message is the code.
bool reportException(const char* code, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    logError(KELVRA_FUNCTION, code, 32);
    exception = code;
    // Returning true lets a handler return this result directly: the call counts as handled, with
    // the exception text set and false as the value.
    retval = CefV8Value::CreateBool(false);
    return true;
}

bool isText(const CefRefPtr<CefV8Value>& value)
{
    return value && value->IsString();
}

bool isCount(const CefRefPtr<CefV8Value>& value)
{
    // IsUInt rejects negative numbers, so the range counts passed on are never below zero.
    return value && value->IsUInt();
}

std::string text(const CefRefPtr<CefV8Value>& value)
{
    return value->GetStringValue().ToString();
}

// Exactly `required` arguments, or one more when that one is text (the sub id, empty when absent).
bool readOptionalSubId(const CefV8ValueList& arguments, std::size_t required, std::string& subId)
{
    // Example with required 4: four arguments give an empty subId. Five arguments with a text
    // fifth give that text. Five with a number fifth, or three, or six, give false.
    if (arguments.size() == required) {
        subId.clear();
        return true;
    }
    if (arguments.size() != required + 1 || !isText(arguments[required]))
        return false;
    subId = text(arguments[required]);
    return true;
}

// The id, begin and end counts, callback and optional sub id of the two range functions.
bool rangeArgumentsValid(const CefV8ValueList& arguments, std::string& subId)
{
    // readOptionalSubId runs first, so arguments[0] to [3] are only indexed once at least four
    // exist. The short circuit keeps that order.
    return readOptionalSubId(arguments, 4, subId) && isText(arguments[0]) && isCount(arguments[1])
        && isCount(arguments[2]) && arguments[3] && arguments[3]->IsFunction();
}

} // namespace

void JSMultiPageListApiObject::registerFunctions(NativeJSObject& table)
{
    // Each script name matches the name of the method it calls.
    table.registerFunction("applyFilter", this, &JSMultiPageListApiObject::applyFilter);
    table.registerFunction("changePageSort", this, &JSMultiPageListApiObject::changePageSort);
    table.registerFunction("changePageOffset", this, &JSMultiPageListApiObject::changePageOffset);
    table.registerFunction("getTrackIdsForRange", this, &JSMultiPageListApiObject::getTrackIdsForRange);
    table.registerFunction("getIndexForTrackId", this, &JSMultiPageListApiObject::getIndexForTrackId);
    table.registerFunction("getTrackIdList", this, &JSMultiPageListApiObject::getTrackIdList);
    table.registerFunction("getItemsForRange", this, &JSMultiPageListApiObject::getItemsForRange);
}

namespace {

// Null when the id names no page object, or one that is not a paged list.
ViewModel::MultiPageItemsMessageInterface* pagedList(const JSMultiPageListApiObject::PageObjects& pages,
                                                     const CefRefPtr<CefV8Value>& id, bool* found = nullptr)
{
    // The id is looked up by its text. A missing entry and a null pointer are treated alike.
    const auto entry = pages.find(id->GetStringValue());
    if (found)
        *found = entry != pages.end() && entry->second;
    if (entry == pages.end() || !entry->second)
        return nullptr;
    // dynamic_cast gives null for a page object that does not implement the interface.
    return dynamic_cast<ViewModel::MultiPageItemsMessageInterface*>(entry->second.get());
}

} // namespace

bool JSMultiPageListApiObject::applyFilter(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                           CefString& exception)
{
    // All three arguments must be text: the id, then two strings passed to changePageFilter in
    // that order.
    if (arguments.size() != 3 || !isText(arguments[0]) || !isText(arguments[1]) || !isText(arguments[2]))
        return reportException(incorrectArguments, retval, exception);
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, arguments[0]);
    // An unknown id answers false with no exception, as getItemsForRange also does; the other
    // handlers raise unknownId.
    if (!list) {
        retval = CefV8Value::CreateBool(false);
        return true;
    }
    list->changePageFilter(text(arguments[1]), text(arguments[2]));
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool JSMultiPageListApiObject::changePageSort(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                              CefString& exception)
{
    // The request is a single object with text "id" and "field", and optional text "direction" and
    // "subId".
    if (arguments.size() != 1 || !arguments[0] || !arguments[0]->IsObject())
        return reportException(incorrectArguments, retval, exception);
    CefRefPtr<CefV8Value> request = arguments[0];
    // HasValue is checked first, so a missing key gives a null pointer, which isText rejects.
    CefRefPtr<CefV8Value> id = request->HasValue("id") ? request->GetValue("id") : nullptr;
    if (!isText(id))
        return reportException("missing id", retval, exception);
    CefRefPtr<CefV8Value> field = request->HasValue("field") ? request->GetValue("field") : nullptr;
    if (!isText(field))
        return reportException("missing field", retval, exception);
    const auto optionalText = [&request](const char* key) {
        CefRefPtr<CefV8Value> value = request->HasValue(key) ? request->GetValue(key) : nullptr;
        // A value that is present but not text is treated like an absent one and gives empty text.
        return isText(value) ? text(value) : std::string();
    };
    const std::string direction = optionalText("direction");
    const std::string subId = optionalText("subId");
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, id);
    if (!list)
        return reportException(unknownId, retval, exception);
    // The field name is turned into a sort field here. direction and subId are passed on as given,
    // possibly empty.
    list->changePageSort(Sort::fieldFromName(text(field)), subId, direction);
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool JSMultiPageListApiObject::changePageOffset(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                                CefString& exception)
{
    std::string subId;
    // readOptionalSubId runs first, so arguments[0] to [3] exist before they are read.
    if (!readOptionalSubId(arguments, 4, subId) || !isText(arguments[0]) || !isText(arguments[1])
        || !arguments[2]->IsInt() || !arguments[3]->IsInt())
        return reportException(incorrectArguments, retval, exception);
    const int lowerBound = arguments[2]->GetIntValue();
    const int upperBound = arguments[3]->GetIntValue();
    // The range must start at zero or above and be non-empty. (0, 24) passes, while (10, 10) and
    // (-1, 5) raise incorrectArguments.
    if (lowerBound < 0 || lowerBound >= upperBound)
        return reportException(incorrectArguments, retval, exception);
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, arguments[0]);
    if (!list)
        return reportException(unknownId, retval, exception);
    list->changePageOffset(text(arguments[1]), lowerBound, upperBound, subId);
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool JSMultiPageListApiObject::getTrackIdsForRange(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                                   CefString& exception)
{
    std::string subId;
    if (!rangeArgumentsValid(arguments, subId))
        return reportException(incorrectArguments, retval, exception);
    // The callback is wrapped before the id is checked; when the id is unknown it is handed to no
    // list.
    CefRefPtr<Callback> callback = new Callback(arguments[3]);
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, arguments[0]);
    if (!list)
        return reportException(unknownId, retval, exception);
    // Both counts were checked as unsigned by rangeArgumentsValid and are passed on as begin and
    // end.
    list->getIdObjectForRange(static_cast<int>(arguments[1]->GetUIntValue()),
                              static_cast<int>(arguments[2]->GetUIntValue()), callback, subId);
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool JSMultiPageListApiObject::getIndexForTrackId(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                                  CefString& exception)
{
    std::string subId;
    // The arguments are the id, the item id as text and the callback, then an optional text subId.
    if (!readOptionalSubId(arguments, 3, subId) || !isText(arguments[0]) || !isText(arguments[1])
        || !arguments[2]->IsFunction())
        return reportException(incorrectArguments, retval, exception);
    CefRefPtr<Callback> callback = new Callback(arguments[2]);
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, arguments[0]);
    if (!list)
        return reportException(unknownId, retval, exception);
    list->getIndexById(text(arguments[1]), callback, subId);
    retval = CefV8Value::CreateBool(true);
    return true;
}

bool JSMultiPageListApiObject::getTrackIdList(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                              CefString& exception)
{
    // This call takes no optional sub id: exactly the id, the callback and a text third argument.
    if (arguments.size() != 3 || !isText(arguments[0]) || !arguments[1] || !arguments[1]->IsFunction()
        || !isText(arguments[2]))
        return reportException(incorrectArguments, retval, exception);
    CefRefPtr<Callback> callback = new Callback(arguments[1]);
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, arguments[0]);
    if (!list) {
        // An unknown id still answers through the callback with an empty array. retval is left as
        // the caller set it.
        callback->run({CefV8Value::CreateArray(0)});
        return true;
    }
    // No retval is set here; the answer comes only through the callback.
    list->getTrackIdList(callback, text(arguments[2]));
    return true;
}

bool JSMultiPageListApiObject::getItemsForRange(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                                CefString& exception)
{
    std::string subId;
    // This has the same effect as reportException: it logs, sets the exception and hands false to
    // the page.
    if (!rangeArgumentsValid(arguments, subId)) {
        logError(KELVRA_FUNCTION, incorrectArguments, 280);
        exception = incorrectArguments;
        retval = CefV8Value::CreateBool(false);
        return true;
    }
    CefRefPtr<Callback> callback = new Callback(arguments[3]);
    bool found = false;
    ViewModel::MultiPageItemsMessageInterface* list = pagedList(m_pageObjects, arguments[0], &found);
    if (!list) {
        // Nothing is logged when the id names no entry at all. Only a non-list entry logs
        // unknownId, and neither case throws.
        if (found)
            logError(KELVRA_FUNCTION, unknownId, 309);
        retval = CefV8Value::CreateBool(false);
        return true;
    }
    list->getItemsForRange(static_cast<int>(arguments[1]->GetUIntValue()),
                           static_cast<int>(arguments[2]->GetUIntValue()), callback, subId);
    retval = CefV8Value::CreateBool(true);
    return true;
}

} // namespace JS
} // namespace Kelvra

// The seven paging functions that every module holding paged lists offers the page: each finds the
// page object by its id, checks that it is a paged list and hands the request on.
#pragma once

#include <map>

#include <boost/shared_ptr.hpp>

#include "bridge/BaseJSObject.h"
#include "bridge/NativeJSObject.h"

namespace Kelvra {
namespace JS {

class JSMultiPageListApiObject {
public:
    // The owner's table of live page objects; read, never changed, here.
    using PageObjects = std::map<CefString, boost::shared_ptr<BaseJSObject>>;

    explicit JSMultiPageListApiObject(const PageObjects& pageObjects)
        : m_pageObjects(pageObjects)
    {
    }

    // Registers the seven functions under their script names in the owner's function table.
    void registerFunctions(NativeJSObject& table);

    bool applyFilter(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool changePageSort(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool changePageOffset(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool getTrackIdsForRange(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool getIndexForTrackId(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool getTrackIdList(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    bool getItemsForRange(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);

private:
    const PageObjects& m_pageObjects;
};

} // namespace JS
} // namespace Kelvra

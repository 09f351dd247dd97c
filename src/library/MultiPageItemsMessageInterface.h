// What a render-side paged list offers: moving its window, changing its sort and filter, and asking
// the browser-side list model for id objects, indexes, track ids and items. The list models implement
// it; the page reaches it through the paged-list functions.
#pragma once

#include <string>

#include "bridge/Callback.h"
#include "bridge/Sort.h"

namespace Kelvra {
namespace ViewModel {

class MultiPageItemsMessageInterface {
public:
    virtual ~MultiPageItemsMessageInterface() = default;

    virtual void changePageOffset(const std::string& pageName, int lowerBound, int upperBound,
                                  const std::string& subId) = 0;
    virtual void changePageSort(JS::Sort::Field field, const std::string& subId, const std::string& direction) = 0;
    virtual void changePageFilter(const std::string& filterType, const std::string& value) = 0;
    virtual void getIdObjectForRange(int begin, int end, CefRefPtr<JS::Callback> callback,
                                     const std::string& subId) = 0;
    virtual void getIndexById(const std::string& id, CefRefPtr<JS::Callback> callback, const std::string& subId) = 0;
    virtual void getTrackIdList(CefRefPtr<JS::Callback> callback, const std::string& subId) = 0;
    virtual void getItemsForRange(int begin, int end, CefRefPtr<JS::Callback> callback,
                                  const std::string& subId) = 0;
};

} // namespace ViewModel
} // namespace Kelvra

// Conversion between Qt values and the framework's values, both ways and recursively. Unsigned and
// 64-bit integers travel as binary values with a 4-byte type header; other unsupported types are
// logged and dropped.
#pragma once

#include <QString>
#include <QVariant>

#include "platform/cef/CefValues.h"

namespace Kelvra {
namespace Ipc {

enum NumericHeader : std::uint32_t {
    UIntHeader = 0xAAAAAAAAu,
    ULongLongHeader = 0xBBBBBBBBu,
    LongLongHeader = 0xCCCCCCCCu,
};

inline CefString toCefString(const QString& text)
{
    return CefString(text.toStdU16String());
}

inline QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

void QtVariantMapToCefDictionaryValue(const QVariantMap& map, CefRefPtr<CefDictionaryValue> dictionary);
void QtVariantListToCefValueList(const QVariantList& list, CefRefPtr<CefListValue> values);
void CefDictionaryValueToQtVariantMap(CefRefPtr<CefDictionaryValue> dictionary, QVariantMap& map);
void CefValueListToQtVariantList(CefRefPtr<CefListValue> values, QVariantList& list);

} // namespace Ipc
} // namespace Kelvra

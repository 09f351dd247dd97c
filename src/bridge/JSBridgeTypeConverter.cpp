/*
 * Converts between QVariant and CEF V8 values, recursing through maps, hashes and lists in one
 * direction and through arrays and objects in the other. Each level adds one to a depth count, and
 * past maxDepth the branch yields an empty result, so a value that contains itself ends the
 * recursion. Unsupported types are logged and come back null or invalid, which keeps the rest of a
 * container intact. The two public static functions only start the recursion at depth zero.
 */
#include "bridge/JSBridgeTypeConverter.h"

#include <QDateTime>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include "app/Ipc/ValueConversion.h"
#include "native/Util/Logging.h"

namespace {

const char* const jsBridgeTypeConverterCategory = "JSBridgeTypeConverter";

// Containers nested deeper than this (a script object that contains itself) are not followed.
constexpr int maxDepth = 128;

using Kelvra::Ipc::toCefString;
using Kelvra::Ipc::toQString;

CefRefPtr<CefV8Value> toV8(const QVariant& value, int depth);

template <typename Map> CefRefPtr<CefV8Value> objectOf(const Map& map, int depth)
{
    // Keys keep the map's own order, and each value is converted one level deeper.
    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    if (!object)
        return nullptr;
    for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry)
        object->SetValue(toCefString(entry.key()), toV8(entry.value(), depth + 1), V8_PROPERTY_ATTRIBUTE_NONE);
    return object;
}

CefRefPtr<CefV8Value> dateOf(const QVariant& value)
{
    // The conversion goes through whole seconds, so any milliseconds are lost; a QDate or QTime is
    // first read as a QDateTime.
    const std::time_t seconds = static_cast<std::time_t>(value.toDateTime().toTime_t());
    cef_time_t time;
    cef_time_from_timet(seconds, &time);
    return CefV8Value::CreateDate(CefTime(time));
}

CefRefPtr<CefV8Value> unsupported(const QVariant& value)
{
    // An unregistered type has no name, and the log then gets an empty string.
    const char* name = QMetaType::typeName(value.userType());
    KELVRA_LOG(Kelvra::Logging::ERROR, jsBridgeTypeConverterCategory, "UnsupportedQtToV8Conversion")
        .field("type", QString::fromLatin1(name ? name : ""));
    return nullptr;
}

CefRefPtr<CefV8Value> toV8(const QVariant& value, int depth)
{
    // With maxDepth 128, the values at depth 129 come back null inside their parent container.
    if (depth > maxDepth)
        return nullptr;
    switch (value.userType()) {
    case QMetaType::Bool:
        return CefV8Value::CreateBool(value.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
        return CefV8Value::CreateInt(value.toInt());
    case QMetaType::Long:
        // Truncated to 32 bits, so a long beyond the 32-bit range wraps.
        return CefV8Value::CreateInt(static_cast<std::int32_t>(value.value<long>()));
    case QMetaType::UInt:
        return CefV8Value::CreateUInt(value.toUInt());
    case QMetaType::UShort:
        return CefV8Value::CreateUInt(value.value<ushort>());
    // Taken as a signed 32-bit value: counts from 2^31 up come out negative.
    case QMetaType::ULong:
        return CefV8Value::CreateInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(value.value<ulong>())));
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    // Doubles hold integers exactly up to 2^53, so larger 64-bit values lose precision.
    case QMetaType::Double:
    case QMetaType::Float:
        return CefV8Value::CreateDouble(value.toDouble());
    case QMetaType::QVariantMap:
        return objectOf(value.toMap(), depth);
    case QMetaType::QVariantHash:
        return objectOf(value.toHash(), depth);
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(list.size());
        // The check on array stops the loop when CreateArray failed, and the null array is
        // returned.
        for (int index = 0; array && index < list.size(); ++index)
            array->SetValue(index, toV8(list[index], depth + 1));
        return array;
    }
    case QMetaType::QString:
        return CefV8Value::CreateString(toCefString(value.toString()));
    case QMetaType::QStringList: {
        const QStringList strings = value.toStringList();
        CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(strings.size());
        for (int index = 0; array && index < strings.size(); ++index)
            array->SetValue(index, CefV8Value::CreateString(toCefString(strings[index])));
        return array;
    }
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        return dateOf(value);
    case QMetaType::QVariant:
        // A variant nested in a variant is unwrapped and costs one level of depth.
        return toV8(value.value<QVariant>(), depth + 1);
    default:
        return unsupported(value);
    }
}

QVariant unsupportedV8(const char* type)
{
    KELVRA_LOG(Kelvra::Logging::ERROR, jsBridgeTypeConverterCategory, "UnsupportedV8ToQtConversion").field("type", QString::fromLatin1(type));
    return QVariant();
}

QVariant toQt(CefRefPtr<CefV8Value> value, int depth)
{
    // A null value, or one nested too deeply, becomes an invalid QVariant with no log line.
    if (!value || depth > maxDepth)
        return QVariant();
    if (value->IsString()) {
        const CefString text = value->GetStringValue();
        return QString::fromUtf16(text.c_str());
    }
    // Arrays are tested before objects because a V8 array also counts as an object; otherwise it
    // would become a map with index keys.
    if (value->IsArray()) {
        QVariantList list;
        const int length = value->GetArrayLength();
        for (int index = 0; index < length; ++index)
            list.append(toQt(value->GetValue(index), depth + 1));
        return list;
    }
    // Functions are tested before objects for the same reason, and are refused.
    if (value->IsFunction())
        return unsupportedV8("Function");
    if (value->IsDate()) {
        const cef_time_t date = value->GetDateValue();
        std::time_t seconds = 0;
        // Converted to whole seconds, so the milliseconds of a script Date are lost, and a date
        // before 1970 wraps in the uint cast below.
        cef_time_to_timet(&date, &seconds);
        QDateTime time;
        time.setTime_t(static_cast<uint>(seconds));
        return time;
    }
    // null and undefined both log an error and come back invalid, so a null inside an array leaves
    // an invalid entry.
    if (value->IsNull())
        return unsupportedV8("Null");
    if (value->IsUndefined())
        return unsupportedV8("Undefined");
    if (value->IsBool())
        return value->GetBoolValue();
    // UInt is tested first, so a number such as 5, which is both UInt and Int, comes back
    // unsigned; only negative integers reach IsInt.
    if (value->IsUInt())
        return value->GetUIntValue();
    if (value->IsInt())
        return value->GetIntValue();
    if (value->IsDouble())
        return value->GetDoubleValue();
    if (value->IsObject()) {
        QVariantMap map;
        std::vector<CefString> keys;
        value->GetKeys(keys);
        // Only the keys that GetKeys reports are copied, and each value is converted one level
        // deeper.
        for (const CefString& key : keys)
            map.insert(toQString(key), toQt(value->GetValue(key), depth + 1));
        return map;
    }
    if (value->IsUserCreated())
        return unsupportedV8("UserCreated");
    return unsupportedV8("Unknown");
}

} // namespace

CefRefPtr<CefV8Value> JSBridgeTypeConverter::ConvertFromQtToV8(const QVariant& value)
{
    return toV8(value, 0);
}

QVariant JSBridgeTypeConverter::ConvertFromV8ToQt(CefRefPtr<CefV8Value> value)
{
    return toQt(value, 0);
}

/*
 * Converts between Qt variants and framework dictionaries and lists in both directions, recursing
 * into nested maps and lists. Framework values hold only 32-bit ints and doubles, so unsigned and
 * 64-bit integers travel as binaries: a 4-byte little-endian header naming the type, then the
 * number in little-endian order. fromNumericBinary reads these back. A value with no counterpart
 * is logged and left out, and the rest of the conversion goes on.
 */
#include "app/Ipc/ValueConversion.h"

#include <QStringList>

#include <boost/locale/encoding_utf.hpp>

#include <cstring>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace Ipc {

namespace {

const char* const valueConversionCategory = "ProcessMessageUtil";

template <typename T> CefRefPtr<CefBinaryValue> numericBinary(std::uint32_t header, T value)
{
    // The binary is the 4 header bytes plus the value: 8 bytes for a 32-bit number, 12 for a
    // 64-bit one.
    std::uint8_t bytes[4 + sizeof(T)];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(header >> (8 * i));
    // Signed values are cast to unsigned first, so the shifts give their two's-complement bytes;
    // -1 as a 64-bit value becomes eight FF bytes.
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bits) >> (8 * i));
    return CefBinaryValue::Create(bytes, sizeof bytes);
}

std::uint64_t littleEndian(const std::uint8_t* bytes, std::size_t width)
{
    std::uint64_t value = 0;
    // i counts down from width - 1 to 0, so bytes[0] ends least significant; 05 00 00 00 gives 5.
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// The numeric value of a binary with a known header; invalid otherwise.
QVariant fromNumericBinary(const CefRefPtr<CefBinaryValue>& binary)
{
    if (!binary)
        return QVariant();
    // The buffer starts zeroed, and GetData fills at most 16 bytes, which is enough for the
    // longest known form.
    std::uint8_t bytes[16] = {};
    const std::size_t size = binary->GetData(bytes, sizeof bytes, 0);
    const std::uint32_t header = size >= 4 ? static_cast<std::uint32_t>(littleEndian(bytes, 4)) : 0;
    // The size checks keep a short binary from being read beyond what GetData filled; a short
    // binary or an unknown header falls through to the error.
    if (header == UIntHeader && size >= 8)
        return QVariant(static_cast<uint>(littleEndian(bytes + 4, 4)));
    if (header == ULongLongHeader && size >= 12)
        return QVariant(static_cast<qulonglong>(littleEndian(bytes + 4, 8)));
    if (header == LongLongHeader && size >= 12)
        return QVariant(static_cast<qlonglong>(littleEndian(bytes + 4, 8)));
    KELVRA_LOG(Logging::ERROR, valueConversionCategory, "InvalidCefBinaryValueHeader").field("type", header);
    return QVariant();
}

void reportUnsupportedQt(const QVariant& value)
{
    KELVRA_LOG(Logging::ERROR, valueConversionCategory, "UnsupportedQtToCefDictionaryValueConversion")
        .field("type", QString::fromLatin1(value.typeName() ? value.typeName() : ""));
}

void reportUnsupportedCef(CefValueType type)
{
    KELVRA_LOG(Logging::ERROR, valueConversionCategory, "UnsupportedCefDictionaryValueToQtConversion")
        .field("type", static_cast<int>(type));
}

// Sets one Qt value into a dictionary (by key) or a list (by index); false for an unsupported type.
template <typename Container, typename Key>
bool setQtValue(Container& container, const Key& key, const QVariant& value, bool stringListAllowed)
{
    switch (static_cast<int>(value.type())) {
    case QMetaType::Bool:
        return container.SetBool(key, value.toBool());
    case QMetaType::Int:
    // Long is read through toInt and ULong through toUInt, so both take the 32-bit forms.
    case QMetaType::Long:
        return container.SetInt(key, value.toInt());
    case QMetaType::UInt:
    case QMetaType::ULong:
        // Unsigned and 64-bit values become tagged binaries, since the framework has no int type
        // for them.
        return container.SetBinary(key, numericBinary<std::uint32_t>(UIntHeader, value.toUInt()));
    case QMetaType::LongLong:
        return container.SetBinary(key, numericBinary<std::int64_t>(LongLongHeader, value.toLongLong()));
    case QMetaType::ULongLong:
        return container.SetBinary(key, numericBinary<std::uint64_t>(ULongLongHeader, value.toULongLong()));
    case QMetaType::Double:
        return container.SetDouble(key, value.toDouble());
    case QMetaType::QVariantMap: {
        CefRefPtr<CefDictionaryValue> child = CefDictionaryValue::Create();
        QtVariantMapToCefDictionaryValue(value.toMap(), child);
        return container.SetDictionary(key, child);
    }
    case QMetaType::QVariantList: {
        CefRefPtr<CefListValue> child = CefListValue::Create();
        QtVariantListToCefValueList(value.toList(), child);
        return container.SetList(key, child);
    }
    case QMetaType::QString:
        return container.SetString(key, toCefString(value.toString()));
    case QMetaType::QStringList:
        // String lists are accepted only inside maps; inside a list they are reported as
        // unsupported.
        if (stringListAllowed) {
            CefRefPtr<CefListValue> child = CefListValue::Create();
            const QStringList strings = value.toStringList();
            for (int i = 0; i < strings.size(); ++i)
                child->SetString(static_cast<std::size_t>(i), toCefString(strings[i]));
            return container.SetList(key, child);
        }
        break;
    default:
        break;
    }
    reportUnsupportedQt(value);
    return false;
}

// The Qt value of one framework value; invalid (after a report) when it has none.
QVariant toQtValue(const CefRefPtr<CefValue>& value, bool stringsThroughUtf8)
{
    switch (value->GetType()) {
    case VTYPE_BOOL:
        return value->GetBool();
    case VTYPE_INT:
        return value->GetInt();
    case VTYPE_DOUBLE:
        return value->GetDouble();
    case VTYPE_STRING: {
        // Dictionary values take the direct conversion, while list values go through UTF-8.
        if (!stringsThroughUtf8)
            return toQString(value->GetString());
        const std::string utf8 = value->GetString().ToString();
        try {
            // The stop policy makes invalid UTF-8 throw instead of being replaced.
            return QString::fromStdU16String(
                boost::locale::conv::utf_to_utf<char16_t>(utf8, boost::locale::conv::stop));
        } catch (const std::exception& error) {
            KELVRA_LOG(Logging::ERROR, valueConversionCategory, "CannotConvertCefStringToWide")
                .field("exception", QString(error.what()))
                .field("string", QString::fromStdString(utf8));
            // On failure, the UTF-8 bytes are kept as Latin-1 characters, one character per byte.
            return QString::fromLatin1(utf8.data(), static_cast<int>(utf8.size()));
        }
    }
    case VTYPE_BINARY:
        // Only binaries with a known header give a value; the callers drop the rest.
        return fromNumericBinary(value->GetBinary());
    case VTYPE_DICTIONARY: {
        QVariantMap map;
        CefDictionaryValueToQtVariantMap(value->GetDictionary(), map);
        return map;
    }
    case VTYPE_LIST: {
        QVariantList list;
        CefValueListToQtVariantList(value->GetList(), list);
        return list;
    }
    default:
        // Null and invalid values end here and are dropped by the callers.
        reportUnsupportedCef(value->GetType());
        return QVariant();
    }
}

} // namespace

void QtVariantMapToCefDictionaryValue(const QVariantMap& map, CefRefPtr<CefDictionaryValue> dictionary)
{
    if (!dictionary)
        return;
    // A value setQtValue cannot convert is reported and its key left out.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        setQtValue(*dictionary, toCefString(it.key()), it.value(), true);
}

void QtVariantListToCefValueList(const QVariantList& list, CefRefPtr<CefListValue> values)
{
    if (!values)
        return;
    // The list is sized first so every index exists; an element that cannot be converted leaves
    // its slot as SetSize made it.
    values->SetSize(static_cast<std::size_t>(list.size()));
    for (int i = 0; i < list.size(); ++i)
        setQtValue(*values, static_cast<std::size_t>(i), list[i], false);
}

void CefDictionaryValueToQtVariantMap(CefRefPtr<CefDictionaryValue> dictionary, QVariantMap& map)
{
    if (!dictionary)
        return;
    CefDictionaryValue::KeyList keys;
    if (!dictionary->GetKeys(keys))
        return;
    for (const CefString& key : keys) {
        const QVariant value = toQtValue(dictionary->GetValue(key), false);
        // An invalid result, such as a null value, leaves the key out of the map.
        if (value.isValid())
            map.insert(toQString(key), value);
    }
}

void CefValueListToQtVariantList(CefRefPtr<CefListValue> values, QVariantList& list)
{
    if (!values)
        return;
    // The conversion appends to whatever the list already holds.
    list.reserve(list.size() + static_cast<int>(values->GetSize()));
    for (std::size_t i = 0; i < values->GetSize(); ++i) {
        const QVariant value = toQtValue(values->GetValue(i), true);
        // Dropped elements close up, so [1, null, 3] becomes [1, 3] and later indices shift.
        if (value.isValid())
            list.append(value);
    }
}

} // namespace Ipc
} // namespace Kelvra

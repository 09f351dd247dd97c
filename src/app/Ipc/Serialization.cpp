/*
 * Turns a process message into bytes and back. serialize writes a string tag and the name, then a
 * list tag and the argument list. Each value is a 32-bit type tag followed by its payload, and
 * lists and dictionaries begin with an element count. Writer appends to one growing vector. Reader
 * walks the bytes with a position that may run past their end, and answers reads beyond it with
 * defaults. Decoder builds framework values from the Reader and throws LimitExceeded, caught in
 * deserialize, when a body nests too deep or declares too many entries.
 */
#include "app/Ipc/Serialization.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace Ipc {
namespace Serialization {

namespace {

const char* const serializationCategory = "Ipc_Serialization";

void logError(const char* event)
{
    KELVRA_LOG(Logging::ERROR, serializationCategory, event);
}

// ---- Encoding

class Writer {
public:
    explicit Writer(Bytes& out)
        : m_out(out)
    {
    }

    void u32(std::uint32_t value)
    {
        // Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
        std::uint8_t* out = grow(4);
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }

    void f64(double value)
    {
        std::uint64_t bits;
        // The double's bits go out as a 64-bit little-endian integer; copying them avoids reading
        // the double through another type.
        std::memcpy(&bits, &value, sizeof bits);
        std::uint8_t* out = grow(8);
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }

    // The units in one run, little-endian, appended straight from the text.
    void string(const CefString& text)
    {
        const std::u16string& units = text.ToString16();
        // The prefix counts bytes, not units: "ab" is written as the length 4 followed by four
        // bytes.
        u32(static_cast<std::uint32_t>(units.size() * 2));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // On a little-endian machine the units' memory is already in wire order.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(units.data());
        m_out.insert(m_out.end(), bytes, bytes + units.size() * 2);
#else
        std::uint8_t* out = grow(units.size() * 2);
        for (const char16_t unit : units) {
            *out++ = static_cast<std::uint8_t>(unit & 0xFF);
            *out++ = static_cast<std::uint8_t>(unit >> 8);
        }
#endif
    }

    void binary(const CefRefPtr<CefBinaryValue>& value)
    {
        const std::size_t size = value ? value->GetSize() : 0;
        u32(static_cast<std::uint32_t>(size));
        if (size == 0)
            return;
        const std::size_t start = m_out.size();
        // The data is copied straight into the room grown for it; if fewer bytes come back, only
        // those are kept and an error is logged.
        const std::size_t got = value->GetData(grow(size), size, 0);
        if (got < size) {
            m_out.resize(start + got);
            logError("Serialization [Bad Binary Value] Failed.");
        }
    }

    void value(const CefRefPtr<CefValue>& v)
    {
        const CefValueType type = v ? v->GetType() : VTYPE_INVALID;
        // An empty pointer is written as the invalid tag with no payload, as is any type not
        // handled below.
        i32(type);
        switch (type) {
        case VTYPE_BOOL:
            *grow(1) = v->GetBool() ? 1 : 0;
            break;
        case VTYPE_INT:
            i32(v->GetInt());
            break;
        case VTYPE_DOUBLE:
            f64(v->GetDouble());
            break;
        case VTYPE_STRING:
            string(v->PeekString());
            break;
        case VTYPE_BINARY:
            binary(v->GetBinary());
            break;
        case VTYPE_DICTIONARY:
            dictionary(v->GetDictionary());
            break;
        case VTYPE_LIST:
            list(v->GetList());
            break;
        default:
            break;
        }
    }

    void list(const CefRefPtr<CefListValue>& list)
    {
        const std::size_t size = list ? list->GetSize() : 0;
        u32(static_cast<std::uint32_t>(size));
        for (std::size_t i = 0; i < size; ++i)
            value(list->GetValue(i));
    }

    void dictionary(const CefRefPtr<CefDictionaryValue>& dictionary)
    {
        CefDictionaryValue::KeyList keys;
        if (!dictionary || !dictionary->GetKeys(keys))
            keys.clear();
        u32(static_cast<std::uint32_t>(keys.size()));
        for (const CefString& key : keys) {
            // Each key is written as a tagged string, so a dictionary entry is a key tag, a key,
            // and a tagged value.
            u32(VTYPE_STRING);
            string(key);
            value(dictionary->GetValue(key));
        }
    }

private:
    // Room for count more bytes at the end; the vector grows geometrically.
    std::uint8_t* grow(std::size_t count)
    {
        const std::size_t at = m_out.size();
        m_out.resize(at + count);
        return m_out.data() + at;
    }

    Bytes& m_out;
};

// ---- Decoding

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    std::int32_t i32(std::int32_t fallback = 0)
    {
        std::uint8_t bytes[4];
        if (!fixed(bytes, 4))
            return fallback;
        // The value is assembled byte by byte, so the result does not depend on the machine's byte
        // order.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0])
            | (static_cast<std::uint32_t>(bytes[1]) << 8) | (static_cast<std::uint32_t>(bytes[2]) << 16)
            | (static_cast<std::uint32_t>(bytes[3]) << 24));
    }

    bool byte(bool fallback)
    {
        std::uint8_t value;
        if (!fixed(&value, 1))
            return fallback;
        return value != 0;
    }

    double f64()
    {
        std::uint8_t bytes[8];
        if (!fixed(bytes, 8))
            return 0.0;
        std::uint64_t bits = 0;
        // The last byte is read first, so bytes[0] ends up least significant, matching what
        // Writer::f64 wrote.
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | bytes[i];
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // Decoded straight from the body, with no copy between.
    CefString string()
    {
        const auto [data, size] = run();
        // An odd byte count drops the last byte; an empty or out-of-range run gives an empty text.
        const std::size_t count = size / 2;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Units that lie where a char16_t may are the text's units already: copied in one pass.
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(char16_t) == 0)
            return CefString(std::u16string(reinterpret_cast<const char16_t*>(data), count));
#endif
        std::u16string units;
        units.reserve(count);
        // Else in pieces through a small aligned buffer that stays in the cache: a text of megabytes is
        // then written once, not zero-filled first and copied over.
        char16_t piece[1024];
        for (std::size_t done = 0; done < count;) {
            // Pieces hold at most 1024 units; 2500 units, for example, go as 1024, 1024 and 452.
            const std::size_t n = std::min(count - done, sizeof piece / sizeof piece[0]);
            const std::uint8_t* from = data + 2 * done;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            std::memcpy(piece, from, n * 2);
#else
            for (std::size_t i = 0; i < n; ++i)
                piece[i] = static_cast<char16_t>(from[2 * i] | (from[2 * i + 1] << 8));
#endif
            units.append(piece, n);
            done += n;
        }
        return CefString(std::move(units));
    }

    std::size_t remaining() const { return m_pos < m_size ? m_size - m_pos : 0; }

    // The bytes of a length-prefixed run where they lie; none for a run beyond the remaining bytes,
    // which is skipped all the same. A positive length beyond the remaining bytes copies nothing.
    std::pair<const std::uint8_t*, std::size_t> run()
    {
        const std::int32_t length = i32();
        if (length <= 0)
            return {nullptr, 0};
        const std::size_t declared = static_cast<std::size_t>(length);
        // It subtracts only when the position lies within the data, so the comparison cannot wrap
        // around.
        const bool fits = m_pos <= m_size && declared <= m_size - m_pos;
        const std::uint8_t* data = m_data + (fits ? m_pos : 0);
        // The position moves past the declared length even when the run does not fit, so later
        // reads fall past the end and take their defaults.
        m_pos += declared;
        return {fits ? data : nullptr, fits ? declared : 0};
    }

private:
    // A failed fixed-width read leaves the value as it was but still moves past it.
    bool fixed(std::uint8_t* out, std::size_t width)
    {
        // This is the same wrap-free check as in run, because the position may already lie past
        // the end.
        const bool fits = m_pos <= m_size && width <= m_size - m_pos;
        if (fits)
            std::memcpy(out, m_data + m_pos, width);
        else
            logError("Deserialization [Native Type] Failed.");
        m_pos += width;
        return fits;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Bodies that break a limit are dropped whole.
struct LimitExceeded { };

class Decoder {
public:
    explicit Decoder(Reader& reader)
        : m_reader(reader)
    {
    }

    void list(CefListValue& list, int depth)
    {
        // Each list entry needs at least its 4-byte tag.
        const std::int32_t count = checkedCount(m_reader.i32(), 4, depth);
        for (std::int32_t i = 0; i < count; ++i)
            setValue(list, static_cast<std::size_t>(i), m_reader.i32(), depth);
    }

    void dictionary(CefDictionaryValue& dictionary, int depth)
    {
        // A dictionary entry needs at least a key tag, a key length and a value tag, 4 bytes each.
        const std::int32_t count = checkedCount(m_reader.i32(), 12, depth);
        for (std::int32_t i = 0; i < count; ++i) {
            // An entry without a key tag is logged and counted, but nothing is set for it.
            if (m_reader.i32() != VTYPE_STRING) {
                logError("Deserialization [Dict expect Key] failed");
                continue;
            }
            const CefString key = m_reader.string();
            setValue(dictionary, key, m_reader.i32(), depth);
        }
    }

private:
    std::int32_t checkedCount(std::int32_t count, std::size_t minimumEntrySize, int depth)
    {
        // The argument list is depth 1, so 64 levels are accepted and a 65th throws.
        if (depth > maxDepth) {
            logError("Deserialization [Too Deep] Failed.");
            throw LimitExceeded();
        }
        // One entry more than the remaining bytes allow is tolerated. With 40 bytes left, a list
        // may declare 11 entries (40 / 4 + 1), and 12 throw. A zero or negative count gives no
        // entries.
        if (count > 0 && static_cast<std::size_t>(count) > m_reader.remaining() / minimumEntrySize + 1) {
            logError("Deserialization [Count Too Large] Failed.");
            throw LimitExceeded();
        }
        return count;
    }

    template <typename Container, typename Key>
    void setValue(Container& container, const Key& key, std::int32_t tag, int depth)
    {
        switch (tag) {
        case VTYPE_BOOL:
            // A bool whose byte is missing reads as true.
            container.SetBool(key, m_reader.byte(true));
            break;
        case VTYPE_INT:
            container.SetInt(key, m_reader.i32());
            break;
        case VTYPE_DOUBLE:
            container.SetDouble(key, m_reader.f64());
            break;
        case VTYPE_STRING:
            container.SetString(key, m_reader.string());
            break;
        case VTYPE_BINARY: {
            const auto [data, size] = m_reader.run();
            // A binary with no bytes, or one whose run does not fit, becomes null.
            if (size == 0)
                container.SetNull(key);
            else
                container.SetBinary(key, CefBinaryValue::Create(data, size));
            break;
        }
        // A child is filled where it will stay: setting a filled child would copy it whole.
        case VTYPE_DICTIONARY:
            container.SetDictionary(key, CefDictionaryValue::Create());
            dictionary(*container.GetDictionary(key), depth + 1);
            break;
        case VTYPE_LIST:
            container.SetList(key, CefListValue::Create());
            list(*container.GetList(key), depth + 1);
            break;
        default:
            // Any other tag, null and invalid among them, sets null and reads no payload.
            container.SetNull(key);
            break;
        }
    }

    Reader& m_reader;
};

} // namespace

boost::shared_ptr<Bytes> serialize(const CefRefPtr<CefProcessMessage>& message)
{
    // The body lives behind a shared pointer, and the writer appends everything in one pass.
    auto body = boost::shared_ptr<Bytes>(new Bytes);
    Writer writer(*body);
    writer.u32(VTYPE_STRING);
    writer.string(message ? message->GetName() : CefString());
    writer.u32(VTYPE_LIST);
    writer.list(message ? message->GetArgumentList() : nullptr);
    return body;
}

CefRefPtr<CefProcessMessage> deserialize(const std::uint8_t* data, std::size_t size)
{
    Reader reader(data, size);
    // The fallback -1 is no type tag, so a body too short for its first tag is refused.
    if (reader.i32(-1) != VTYPE_STRING) {
        logError("Deserialization [Expect String] Fail.");
        return nullptr;
    }
    const CefString name = reader.string();
    if (reader.i32(-1) != VTYPE_LIST) {
        logError("Deserialization [Expect List] Fail.");
        return nullptr;
    }
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    try {
        // The arguments start at depth 1; a limit broken anywhere inside discards the whole
        // message.
        Decoder(reader).list(*message->GetArgumentList(), 1);
    } catch (const LimitExceeded&) {
        return nullptr;
    }
    return message;
}

} // namespace Serialization
} // namespace Ipc
} // namespace Kelvra

// The wide text archive in which cross-process objects send their state. Each UTF-16 unit and each
// byte of a narrow text travels as one wide character: the wide stream cannot widen bytes above 127,
// and the text on the wire is UTF-16 again.
#pragma once

#include <exception>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <boost/archive/text_wiarchive.hpp>
#include <boost/archive/text_woarchive.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>

#include "native/Util/PathSerialization.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace WideText {

inline std::wstring fromBytes(const std::string& bytes)
{
    std::wstring wide;
    for (char byte : bytes)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    return wide;
}

inline std::string toBytes(const std::wstring& wide)
{
    std::string bytes;
    for (wchar_t unit : wide)
        bytes.push_back(static_cast<char>(unit & 0xFF));
    return bytes;
}

inline std::wstring fromUnits(const Foundation::StringImpl& text)
{
    return std::wstring(text.begin(), text.end());
}

inline Foundation::StringImpl toUnits(const std::wstring& wide)
{
    Foundation::StringImpl text;
    for (wchar_t unit : wide)
        text.push_back(static_cast<char16_t>(unit));
    return text;
}

// A narrow text in an archive: its bytes as they are in a byte archive, one wide character per byte
// in the wide text one.
template <class Archive> void archiveBytes(Archive& archive, std::string& bytes)
{
    archive& bytes;
}

inline void archiveBytes(boost::archive::text_woarchive& archive, std::string& bytes)
{
    const std::wstring wide = fromBytes(bytes);
    archive << wide;
}

inline void archiveBytes(boost::archive::text_wiarchive& archive, std::string& bytes)
{
    std::wstring wide;
    archive >> wide;
    bytes = toBytes(wide);
}

// A set of narrow texts, each element as archiveBytes writes it. Widening keeps the byte order, so the
// set reads back in the same order.
template <class Archive> void archiveByteSet(Archive& archive, std::set<std::string>& texts)
{
    archive& texts;
}

inline void archiveByteSet(boost::archive::text_woarchive& archive, std::set<std::string>& texts)
{
    std::set<std::wstring> wide;
    for (const std::string& text : texts)
        wide.insert(fromBytes(text));
    archive << wide;
}

inline void archiveByteSet(boost::archive::text_wiarchive& archive, std::set<std::string>& texts)
{
    std::set<std::wstring> wide;
    archive >> wide;
    texts.clear();
    for (const std::wstring& text : wide)
        texts.insert(toBytes(text));
}

// Without the line break the archive ends with.
template <class T> Foundation::StringImpl write(const T& object)
{
    std::wostringstream text;
    text.imbue(Foundation::archiveLocale());
    {
        boost::archive::text_woarchive archive(text);
        archive << object;
    }
    std::wstring wide = text.str();
    if (!wide.empty() && wide.back() == L'\n')
        wide.pop_back();
    return toUnits(wide);
}

enum class ReadResult { NoHeader, BrokeOff, Whole };

// Reads what it can: after the header an error ends the reading, and what was read before it stays
// in the object.
template <class T> ReadResult readObject(const Foundation::StringImpl& text, T& object)
{
    std::wistringstream input(fromUnits(text));
    input.imbue(Foundation::archiveLocale());
    std::unique_ptr<boost::archive::text_wiarchive> archive;
    try {
        archive = std::make_unique<boost::archive::text_wiarchive>(input);
    } catch (const std::exception&) {
        return ReadResult::NoHeader;
    }
    try {
        *archive >> object;
    } catch (const std::exception&) {
        return ReadResult::BrokeOff;
    }
    return ReadResult::Whole;
}

// False, with the object untouched, when the archive header cannot be read. After the header an
// error ends the reading: what was read before it stays in the object.
template <class T> bool read(const Foundation::StringImpl& text, T& object)
{
    return readObject(text, object) != ReadResult::NoHeader;
}

} // namespace WideText
} // namespace Kelvra

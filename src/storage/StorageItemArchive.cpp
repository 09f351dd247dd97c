#include "storage/StorageItemArchive.h"

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/serialization/throw_exception.hpp>

#include <cstring>
#include <cwchar>
#include <utility>

namespace Kelvra {

namespace {

// Most items are small: one allocation holds the whole archive of nearly every one.
constexpr std::size_t usualStorageItemSize = 512;

} // namespace

StorageItemOArchive::StorageItemOArchive(std::vector<char>& out)
    : Base(boost::archive::no_codecvt)
    , m_out(out)
{
    m_out.reserve(usualStorageItemSize);
    saveHeader();
}

// As boost's binary archive begins: its signature as a text and its library version, then the native
// format.
void StorageItemOArchive::saveHeader()
{
    const char* const signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
    const std::size_t signatureLength = std::strlen(signature);
    const boost::serialization::library_version_type version(boost::archive::BOOST_ARCHIVE_VERSION());
    const unsigned char sizes[] = {sizeof(int), sizeof(long), sizeof(float), sizeof(double)};
    const int one = 1;

    const std::size_t start = m_out.size();
    m_out.resize(start + sizeof signatureLength + signatureLength + sizeof version + sizeof sizes + sizeof one);
    char* at = m_out.data() + start;
    const auto put = [&at](const void* bytes, std::size_t count) {
        std::memcpy(at, bytes, count);
        at += count;
    };
    put(&signatureLength, sizeof signatureLength);
    put(signature, signatureLength);
    put(&version, sizeof version);
    put(sizes, sizeof sizes);
    put(&one, sizeof one);
}

// Texts are their length (std::size_t) and their units, as boost writes them.
void StorageItemOArchive::save(const std::string& text)
{
    save(text.size());
    save_binary(text.data(), text.size());
}

void StorageItemOArchive::save(const std::wstring& text)
{
    save(text.size());
    save_binary(text.data(), text.size() * sizeof(wchar_t));
}

void StorageItemOArchive::save(const char* text)
{
    const std::size_t length = std::strlen(text);
    save(length);
    save_binary(text, length);
}

void StorageItemOArchive::save(const wchar_t* text)
{
    const std::size_t length = std::wcslen(text);
    save(length);
    save_binary(text, length * sizeof(wchar_t));
}

StorageItemIArchive::StorageItemIArchive(const char* data, std::size_t byteCount)
    : Base(boost::archive::no_codecvt)
    , m_sb(data, byteCount)
    , m_byteCount(byteCount)
{
    loadHeader();
}

// The steps and the refusals of boost's binary reader: the signature is a text (a length past the bytes
// refused before anything is read), then the library version, stored in one or two bytes, then the native
// format.
void StorageItemIArchive::loadHeader()
{
    std::size_t length = 0;
    load(length);
    if (length > m_sb.left())
        refuse();
    const char* const signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
    char stored[64];
    const bool fits = length <= sizeof stored;
    if (fits)
        load_binary(stored, length);
    if (!fits || length != std::strlen(signature) || std::memcmp(stored, signature, length) != 0)
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature));

    int v = m_sb.sbumpc();
#if BOOST_ENDIAN_LITTLE_BYTE
    if (v < 6) {
    } else if (v < 7) {
        // Version 6: the next byte is zero.
        m_sb.sbumpc();
    } else if (v < 8) {
        // Version 7: maybe followed by a zero.
        if (m_sb.sgetc() == 0)
            m_sb.sbumpc();
    } else {
        // Version 8 on: followed by a zero.
        m_sb.sbumpc();
    }
#elif BOOST_ENDIAN_BIG_BYTE
    if (v == 0)
        v = m_sb.sbumpc();
#endif
    const auto version = static_cast<boost::serialization::library_version_type>(v);
    boost::archive::detail::basic_iarchive::set_library_version(version);
    if (boost::archive::BOOST_ARCHIVE_VERSION() < version)
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::unsupported_version));

    loadNativeFormat();
}

void StorageItemIArchive::loadNativeFormat()
{
    const std::pair<std::size_t, const char*> sizes[] = {
        {sizeof(int), "size of int"},
        {sizeof(long), "size of long"},
        {sizeof(float), "size of float"},
        {sizeof(double), "size of double"},
    };
    for (const auto& [size, what] : sizes) {
        unsigned char stored = 0;
        load(stored);
        if (stored != size)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::incompatible_native_format, what));
    }
    int one = 0;
    load(one);
    if (one != 1)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::incompatible_native_format, "endian setting"));
}

void StorageItemIArchive::loadPastTheEnd(void* address, std::size_t count)
{
    const std::size_t there = m_sb.left() < count ? m_sb.left() : count;
    if (there > 0)
        m_sb.take(address, there);
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

void StorageItemIArchive::refuse()
{
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

void StorageItemIArchive::load(bool& value)
{
    unsigned char byte = 0;
    load_binary(&byte, 1);
    if (byte > 1)
        refuse();
    value = byte == 1;
}

void StorageItemIArchive::load(std::string& text)
{
    std::size_t length = 0;
    load(length);
    if (length > m_byteCount)
        refuse();
    text.resize(length);
    if (length > 0)
        load_binary(&text[0], length);
}

void StorageItemIArchive::load(std::wstring& text)
{
    std::size_t length = 0;
    load(length);
    if (length > m_byteCount / sizeof(wchar_t))
        refuse();
    text.resize(length);
    if (length > 0)
        load_binary(&text[0], length * sizeof(wchar_t));
}

void StorageItemIArchive::load_override(boost::serialization::collection_size_type& count)
{
    Base::load_override(count);
    checkCount(static_cast<std::size_t>(count));
}

// A pointer's class is null (-1) or one already numbered; only a pointer to a polymorphic class may name
// the next, a derived class boost has not met yet. Any other number would index past boost's class table.
void StorageItemIArchive::load_override(boost::archive::class_id_type& classId)
{
    Base::load_override(classId);
    const int id = classId;
    const int numbered = static_cast<int>(m_classes.size() + m_namedClassCount);
    if (id < -1 || id > numbered || (id == numbered && !m_pointeeMayBeDerived))
        refuse();
    if (id == numbered)
        ++m_namedClassCount;
}

} // namespace Kelvra

template class boost::archive::detail::archive_serializer_map<Kelvra::StorageItemOArchive>;
template class boost::archive::basic_binary_oarchive<Kelvra::StorageItemOArchive>;
template class boost::archive::detail::archive_serializer_map<Kelvra::StorageItemIArchive>;
template class boost::archive::basic_binary_iarchive<Kelvra::StorageItemIArchive>;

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
    // As boost's binary archive begins: its signature and version, then the native format.
    Base::init();
    saveNativeFormat();
}

void StorageItemOArchive::saveNativeFormat()
{
    save(static_cast<unsigned char>(sizeof(int)));
    save(static_cast<unsigned char>(sizeof(long)));
    save(static_cast<unsigned char>(sizeof(float)));
    save(static_cast<unsigned char>(sizeof(double)));
    save(int(1));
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

StorageItemIArchive::StorageItemIArchive(std::streambuf& buffer, std::size_t byteCount)
    : Base(boost::archive::no_codecvt)
    , m_sb(buffer)
    , m_byteCount(byteCount)
{
    // The header holds a text: it is read once the bound is set.
    Base::init();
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

void StorageItemIArchive::load_binary(void* address, std::size_t count)
{
    const auto wanted = static_cast<std::streamsize>(count);
    if (m_sb.sgetn(static_cast<char*>(address), wanted) != wanted)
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

#include "storage/StorageItemArchive.h"

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/serialization/throw_exception.hpp>

namespace Kelvra {

StorageItemIArchive::StorageItemIArchive(std::streambuf& buffer, std::size_t byteCount)
    : Impl(buffer, boost::archive::no_codecvt)
    , m_byteCount(byteCount)
{
    // The header holds a text: it is read once the bound is set.
    init(boost::archive::no_codecvt);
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
    Impl::load_override(count);
    checkCount(static_cast<std::size_t>(count));
}

// A pointer's class is null (-1) or one already numbered; only a pointer to a polymorphic class may name
// the next, a derived class boost has not met yet. Any other number would index past boost's class table.
void StorageItemIArchive::load_override(boost::archive::class_id_type& classId)
{
    Impl::load_override(classId);
    const int id = classId;
    const int numbered = static_cast<int>(m_classes.size() + m_namedClassCount);
    if (id < -1 || id > numbered || (id == numbered && !m_pointeeMayBeDerived))
        refuse();
    if (id == numbered)
        ++m_namedClassCount;
}

} // namespace Kelvra

template class boost::archive::detail::archive_serializer_map<Kelvra::StorageItemIArchive>;
template class boost::archive::basic_binary_iarchive<Kelvra::StorageItemIArchive>;
template class boost::archive::basic_binary_iprimitive<Kelvra::StorageItemIArchive, char, std::char_traits<char>>;
template class boost::archive::binary_iarchive_impl<Kelvra::StorageItemIArchive, char, std::char_traits<char>>;

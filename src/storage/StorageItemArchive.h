// The archive form of a stored item: a Boost binary archive with its standard header, then the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_binary_oarchive.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/detail/iserializer.hpp>
#include <boost/serialization/array_wrapper.hpp>
#include <boost/serialization/is_bitwise_serializable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/multi_index/detail/index_node_base.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/tracking.hpp>

#include "storage/StorageKey.h"

namespace Kelvra {

// Writes exactly the bytes of boost's binary archive (header included) straight into a vector. Boost's
// own writer builds a std::locale for every archive, even when told to convert nothing, which cost
// about as much as the rest of a small item's archive.
class StorageItemOArchive : public boost::archive::basic_binary_oarchive<StorageItemOArchive> {
public:
    explicit StorageItemOArchive(std::vector<char>& out);

    // Lists of plain values are one block of bytes, as in boost's binary archive.
    struct use_array_optimization {
        template <class T> struct apply : public boost::serialization::is_bitwise_serializable<T> { };
    };
    template <class ValueType> void save_array(const boost::serialization::array_wrapper<ValueType>& array, unsigned)
    {
        save_binary(array.address(), array.count() * sizeof(ValueType));
    }

    void save_binary(const void* address, std::size_t count)
    {
        const char* const bytes = static_cast<const char*>(address);
        m_out.insert(m_out.end(), bytes, bytes + count);
    }

protected:
    using Base = boost::archive::basic_binary_oarchive<StorageItemOArchive>;
    friend class boost::archive::detail::interface_oarchive<StorageItemOArchive>;
    friend class boost::archive::basic_binary_oarchive<StorageItemOArchive>;
    friend class boost::archive::save_access;

    template <class T> void save_override(T& t) { Base::save_override(t); }

    template <class T> void save(const T& t) { save_binary(&t, sizeof(T)); }
    void save(bool value) { save_binary(&value, sizeof value); }
    void save(const std::string& text);
    void save(const std::wstring& text);
    void save(const char* text);
    void save(const wchar_t* text);

private:
    // Boost's header (its signature and library version, then the native sizes and the byte order that
    // its binary reader checks), in one piece.
    void saveHeader();

    std::vector<char>& m_out;
};

// Reads what boost's binary archive writes, as boost's own reader does, except that a text's length and
// a list's count (whatever type the class version reads it as) are checked against the bytes present
// before anything is allocated (a damaged item must not allocate gigabytes), a truth value other than 0
// or 1 is refused and a pointer's class number must be one boost has given. Violations throw
// boost::archive::archive_exception (input_stream_error). Like the writer above, it builds no std::locale,
// and it reads the bytes in place rather than through a stream buffer.
class StorageItemIArchive : public boost::archive::basic_binary_iarchive<StorageItemIArchive> {
public:
    StorageItemIArchive(const char* data, std::size_t byteCount);

    struct use_array_optimization {
        template <class T> struct apply : public boost::serialization::is_bitwise_serializable<T> { };
    };
    template <class ValueType> void load_array(boost::serialization::array_wrapper<ValueType>& array, unsigned)
    {
        load_binary(array.address(), array.count() * sizeof(ValueType));
    }

    // As a stream buffer's read: a short read copies the bytes there are before it throws.
    void load_binary(void* address, std::size_t count)
    {
        if (count > m_sb.left())
            loadPastTheEnd(address, count);
        if (count > 0)
            m_sb.take(address, count);
    }

protected:
    using Base = boost::archive::basic_binary_iarchive<StorageItemIArchive>;
    friend class boost::archive::detail::interface_iarchive<StorageItemIArchive>;
    friend class boost::archive::basic_binary_iarchive<StorageItemIArchive>;
    friend class boost::archive::load_access;

    template <class T> void load(T& t) { load_binary(&t, sizeof(T)); }
    void load(bool& value);
    void load(std::string& text);
    void load(std::wstring& text);

    template <class T> void load_override(T& t)
    {
        noteClassOf<std::remove_cv_t<T>>();
        Base::load_override(t);
        checkIfNamedCount(t);
    }
    void load_override(boost::serialization::collection_size_type& count);
    void load_override(boost::archive::class_id_type& classId);

private:
    // The item's bytes, read from the front; the two reads of a single byte are a stream buffer's, which
    // boost's header code uses.
    class Bytes {
    public:
        Bytes(const char* data, std::size_t size)
            : m_next(data)
            , m_end(data + size)
        {
        }
        std::size_t left() const { return static_cast<std::size_t>(m_end - m_next); }
        void take(void* address, std::size_t count)
        {
            std::memcpy(address, m_next, count);
            m_next += count;
        }
        int sbumpc() { return m_next == m_end ? EOF : static_cast<unsigned char>(*m_next++); }
        int sgetc() const { return m_next == m_end ? EOF : static_cast<unsigned char>(*m_next); }

    private:
        const char* m_next;
        const char* m_end;
    };

    [[noreturn]] static void refuse();
    [[noreturn]] void loadPastTheEnd(void* address, std::size_t count);
    // Boost's header, read and checked as boost's binary reader does (signature, library version, then
    // the native sizes and byte order), without a text of its own for the signature.
    void loadHeader();
    void loadNativeFormat();

    // Every element takes at least one byte of the item: a larger count is damage, and would be reserved
    // before anything is read.
    template <class Number> void checkCount(Number count) const
    {
        if constexpr (std::is_signed<Number>::value)
            if (count < 0)
                refuse();
        if (static_cast<std::uintmax_t>(count) > m_byteCount)
            refuse();
    }
    // boost reads each count of elements under the name "count". Current class versions read it as a
    // collection_size_type, checked where it is read; older ones (a multi_index_container of version 0)
    // read a plain integer, seen only here. Some values boost reads have no name (an enum's number).
    template <class T> void checkIfNamedCount(const boost::serialization::nvp<T>& named) const
    {
        if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value)
            if (named.name() != nullptr && std::strcmp(named.name(), "count") == 0)
                checkCount(named.value());
    }
    template <class T> void checkIfNamedCount(const T&) const { }

    // boost numbers each class the first time it loads an object of it or a pointer to it, and a stored
    // pointer names its class by that number, which boost uses as an index unchecked. The numbering is
    // followed here (the same rule boost uses to pick which loads number a class) so that a pointer's
    // number can be checked before boost uses it.
    template <class T> void noteClassOf()
    {
        namespace bs = boost::serialization;
        if constexpr (std::is_pointer<T>::value) {
            using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
            m_pointeeMayBeDerived = std::is_polymorphic<Pointee>::value;
            noteClass(typeid(Pointee));
        } else if constexpr (std::is_class<T>::value && bs::implementation_level<T>::value >= bs::object_serializable) {
            constexpr bool withoutInfo = bs::implementation_level<T>::value == bs::object_serializable;
            if (withoutInfo
                && (bs::tracking_level<T>::value == bs::track_never || (get_flags() & boost::archive::no_tracking)))
                return;
            noteClass(typeid(T));
        }
    }
    // An item holds a handful of classes, and one archive is made per record read: a short list kept
    // inline costs no allocation.
    void noteClass(const std::type_info& type)
    {
        for (const std::type_info* known : m_classes)
            if (*known == type)
                return;
        m_classes.push_back(&type);
    }

    // Named as boost's reader expects: its header code reads the library version from it directly.
    Bytes m_sb;
    std::size_t m_byteCount;
    boost::container::small_vector<const std::type_info*, 8> m_classes;
    // Derived classes first named by a pointer: boost numbers them when it reads their name.
    std::size_t m_namedClassCount = 0;
    bool m_pointeeMayBeDerived = false;
};

// A stored container's node pointers name only nodes already read; one that names a new node is damage,
// refused as the container's own loader refuses it. boost has allocated the node by then and frees
// nothing when the refusal throws, so it is freed here. Found through the archive's namespace, this is
// chosen over the container's loader for stored items only.
template <class Value, class Allocator>
[[noreturn]] void load_construct_data(
    StorageItemIArchive&, boost::multi_index::detail::index_node_base<Value, Allocator>* node, unsigned int)
{
    using Node = boost::multi_index::detail::index_node_base<Value, Allocator>;
    boost::archive::detail::heap_allocation<Node>::invoke_delete(node);
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::other_exception));
}

} // namespace Kelvra

// Registered as boost registers its binary archive; lists of plain values are one block of bytes.
BOOST_SERIALIZATION_REGISTER_ARCHIVE(Kelvra::StorageItemOArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(Kelvra::StorageItemOArchive)
BOOST_SERIALIZATION_REGISTER_ARCHIVE(Kelvra::StorageItemIArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(Kelvra::StorageItemIArchive)

namespace Kelvra {

// Neither side has a locale of its own: binary archives of char bytes convert nothing, so the bytes are
// the same.
template <typename T> void StorageItem::saveObject(const T& object)
{
    m_data.clear();
    StorageItemOArchive archive(m_data);
    archive << object;
}

template <typename T> void StorageItem::loadObject(T& object) const
{
    if (m_data.empty())
        return;
    StorageItemIArchive archive(m_data.data(), m_data.size());
    archive >> object;
}

} // namespace Kelvra

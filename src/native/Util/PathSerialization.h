// Boost.Serialization of boost::filesystem::path for the wide text archives.
// Class version 1 stores the path as UTF-8 text in a narrow string; version 0 archives (wide text) still load.
//
// A wide text archive writes a narrow string one byte per wide character through its stream's ctype
// facet, and the default facet cannot widen bytes from 0x80 up. Imbue archiveLocale() on the wide stream
// before making the archive, so that UTF-8 bytes pass through unchanged.
#pragma once

#include <locale>

#include <boost/filesystem/path.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/version.hpp>

namespace boost {
namespace archive {
class text_woarchive;
class text_wiarchive;
} // namespace archive
} // namespace boost

namespace Foundation {

std::locale archiveLocale();

void savePath(boost::archive::text_woarchive& archive, const boost::filesystem::path& path, unsigned int version);
void loadPath(boost::archive::text_wiarchive& archive, boost::filesystem::path& path, unsigned int version);

} // namespace Foundation

namespace boost {
namespace serialization {

inline void save(boost::archive::text_woarchive& archive, const boost::filesystem::path& path, unsigned int version)
{
    Foundation::savePath(archive, path, version);
}

inline void load(boost::archive::text_wiarchive& archive, boost::filesystem::path& path, unsigned int version)
{
    Foundation::loadPath(archive, path, version);
}

template <class Archive> void serialize(Archive& archive, boost::filesystem::path& path, const unsigned int version)
{
    boost::serialization::split_free(archive, path, version);
}

} // namespace serialization
} // namespace boost

BOOST_CLASS_VERSION(boost::filesystem::path, 1)

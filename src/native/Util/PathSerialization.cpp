#include "native/Util/PathSerialization.h"

#include <boost/archive/text_wiarchive.hpp>
#include <boost/archive/text_woarchive.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/serialization/string.hpp>

namespace Foundation {

namespace {

// Widens each byte to the wide character of the same value and narrows it back.
class ByteWideningCType : public std::ctype<wchar_t> {
protected:
    char_type do_widen(char c) const override { return static_cast<unsigned char>(c); }
    const char* do_widen(const char* low, const char* high, char_type* to) const override
    {
        for (; low != high; ++low, ++to)
            *to = static_cast<unsigned char>(*low);
        return high;
    }
    char do_narrow(char_type c, char fallback) const override
    {
        return c >= 0 && c <= 0xFF ? static_cast<char>(c) : fallback;
    }
    const char_type* do_narrow(const char_type* low, const char_type* high, char fallback, char* to) const override
    {
        for (; low != high; ++low, ++to)
            *to = do_narrow(*low, fallback);
        return high;
    }
};

} // namespace

std::locale archiveLocale()
{
    static const std::locale locale(std::locale::classic(), new ByteWideningCType);
    return locale;
}

// Paths are UTF-8 text on this platform, so the narrow form is the path's own; the wide form of an old
// archive is converted at this boundary.
void savePath(boost::archive::text_woarchive& archive, const boost::filesystem::path& path, unsigned int)
{
    const std::string utf8 = path.string();
    archive << utf8;
}

void loadPath(boost::archive::text_wiarchive& archive, boost::filesystem::path& path, unsigned int version)
{
    if (version == 0) {
        std::wstring wide;
        archive >> wide;
        path = boost::locale::conv::utf_to_utf<char>(wide, boost::locale::conv::skip);
        return;
    }
    std::string utf8;
    archive >> utf8;
    path = utf8;
}

} // namespace Foundation

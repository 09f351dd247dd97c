#include "media/scan/UrlDecode.h"

#include <cstdlib>
#include <string>

#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

const Foundation::StringImpl localhostPrefix = u"file://localhost/";

// Of the prefix's characters, the last "/" stays: on this platform it is the root of the path.
constexpr std::size_t strippedLength = 16;

} // namespace

Foundation::StringImpl& urlDecode(const Foundation::StringImpl& text, Foundation::StringImpl& decoded)
{
    const std::string utf8 = Foundation::toUtf8(text);
    std::string bytes;
    bytes.reserve(utf8.size());
    for (std::size_t index = 0; index < utf8.size(); ++index) {
        if (utf8[index] != '%') {
            bytes += utf8[index];
            continue;
        }
        // Takes up to two following characters as hex for strtol, so "%41" gives 'A'; a trailing
        // "%" yields a zero byte.
        const std::string digits = utf8.substr(index + 1, 2);
        bytes += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16) & 0xFF);
        index += digits.size();
    }
    // The bytes are gathered as UTF-8 before widening, so an escape pair such as %C3%A9 becomes
    // one character.
    decoded = Foundation::convertUtf8ToWide(bytes);
    return decoded;
}

Foundation::StringImpl stripLocalhostPrefix(const Foundation::StringImpl& text)
{
    // A text without the prefix is returned unchanged.
    if (text.find(localhostPrefix) == Foundation::StringImpl::npos)
        return text;
    return text.substr(strippedLength);
}

} // namespace Kelvra

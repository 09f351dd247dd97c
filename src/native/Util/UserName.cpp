#include "native/Util/UserName.h"

#include <cstring>

#include "platform/win/WinUser.h"

namespace Kelvra {

namespace {

constexpr DWORD maxUserNameLength = 256;

Foundation::StringImpl currentUserName()
{
    WCHAR buffer[maxUserNameLength + 1];
    DWORD size = maxUserNameLength + 1;
    if (!GetUserNameW(buffer, &size) || size == 0)
        return {};
    return Foundation::StringImpl(buffer, size - 1);
}

} // namespace

Foundation::StringImpl maskUserName(Foundation::StringImpl text)
{
    const Foundation::StringImpl name = currentUserName();
    if (name.empty())
        return text;
    static const Foundation::StringImpl mask = u"<user_name>";
    for (auto pos = text.find(name); pos != Foundation::StringImpl::npos; pos = text.find(name, pos + mask.size()))
        text.replace(pos, name.size(), mask);
    return text;
}

namespace {

bool maskUnitsInNarrowed(std::string& narrowed, const char16_t* name, std::size_t size)
{
    // A unit of the name matches a narrowed byte exactly when it is Latin-1 and not the "?" that
    // stands for every other unit.
    std::string bytes(size, '\0');
    bool hasZero = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (name[i] > 0xFF || name[i] == u'?')
            return false;
        bytes[i] = static_cast<char>(name[i]);
        hasZero = hasZero || name[i] == 0;
    }
    if (bytes.empty())
        return true;
    static const std::string mask = "<user_name>";
    // strstr rather than find: find stops at every byte equal to the name's first, and log lines are
    // full of the common letters names start with, while strstr tests a pair of bytes at a time. It
    // stops at a zero byte, so the search goes on past each; a name holding one uses find.
    for (std::size_t pos = 0; pos < narrowed.size();) {
        std::size_t at = std::string::npos;
        if (hasZero) {
            at = narrowed.find(bytes, pos);
        } else if (const char* found = std::strstr(narrowed.c_str() + pos, bytes.c_str())) {
            at = static_cast<std::size_t>(found - narrowed.c_str());
        } else {
            // No match up to the next zero byte: go on after it, or stop at the end.
            pos += std::strlen(narrowed.c_str() + pos) + 1;
            continue;
        }
        if (at == std::string::npos)
            break;
        narrowed.replace(at, bytes.size(), mask);
        pos = at + mask.size();
    }
    return true;
}

} // namespace

bool maskUserNameInNarrowed(std::string& narrowed)
{
    // Read here rather than through currentUserName: every log line comes this way.
    WCHAR buffer[maxUserNameLength + 1];
    DWORD size = maxUserNameLength + 1;
    if (!GetUserNameW(buffer, &size) || size == 0)
        return true;
    return maskUnitsInNarrowed(narrowed, buffer, size - 1);
}

bool maskNameInNarrowed(std::string& narrowed, const Foundation::StringImpl& name)
{
    return maskUnitsInNarrowed(narrowed, name.data(), name.size());
}

} // namespace Kelvra

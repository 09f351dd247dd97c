#include "native/Util/UserName.h"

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

bool maskUserNameInNarrowed(std::string& narrowed)
{
    return maskNameInNarrowed(narrowed, currentUserName());
}

bool maskNameInNarrowed(std::string& narrowed, const Foundation::StringImpl& name)
{
    // A unit of the name matches a narrowed byte exactly when it is Latin-1 and not the "?" that
    // stands for every other unit.
    std::string bytes;
    bytes.reserve(name.size());
    for (const char16_t unit : name) {
        if (unit > 0xFF || unit == u'?')
            return false;
        bytes.push_back(static_cast<char>(unit));
    }
    if (bytes.empty())
        return true;
    static const std::string mask = "<user_name>";
    for (auto pos = narrowed.find(bytes); pos != std::string::npos; pos = narrowed.find(bytes, pos + mask.size()))
        narrowed.replace(pos, bytes.size(), mask);
    return true;
}

} // namespace Kelvra

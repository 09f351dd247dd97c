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

} // namespace Kelvra

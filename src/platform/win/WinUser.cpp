#include "platform/win/WinUser.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// The login name is ASCII on every system we run on; other bytes are taken as Latin-1.
std::u16string lookUpUserName()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    std::u16string name;
    for (const char* c = found->pw_name; *c; ++c)
        name.push_back(static_cast<unsigned char>(*c));
    return name;
}

const std::u16string& cachedUserName()
{
    static const std::u16string name = lookUpUserName();
    return name;
}

} // namespace

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
    const std::u16string& name = cachedUserName();
    if (!size || name.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = u'\0';
    *size = needed;
    return TRUE;
}

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

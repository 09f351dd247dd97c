/*
 * Answers the user name, the thread's last error and system error texts. The name is looked up
 * once from the process's effective user through getpwuid_r, converted by userNameFromLogin, and
 * cached for the life of the process; GetUserNameW copies it out using the usual size handshake.
 * Each thread keeps its own last error, and FormatMessageW reads its texts from a fixed table.
 */
#include "platform/win/WinUser.h"

#include "native/Util/Strings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// Per thread, so an error set on one thread never shows up in another thread's GetLastError.
thread_local DWORD lastError = ERROR_SUCCESS;

std::u16string lookUpUserName()
{
    // Holds the strings that getpwuid_r fills in; if they do not fit, the lookup fails and the
    // name is empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // Any failure yields an empty name, which GetUserNameW reports as ERROR_ACCESS_DENIED.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return WinStandIn::userNameFromLogin(found->pw_name);
}

const std::u16string& cachedUserName()
{
    // Looked up on the first call only; later changes of the effective user are not seen.
    static const std::u16string name = lookUpUserName();
    return name;
}

} // namespace

namespace WinStandIn {

// Login names are UTF-8 here, as the paths and texts they appear in are; a name that is not valid
// UTF-8 is taken byte for byte.
std::u16string userNameFromLogin(const std::string& login)
{
    const std::u16string decoded = Foundation::toWide(login);
    // Decoding and then re-encoding gives back the same bytes only for valid UTF-8; any mismatch
    // makes each byte its own code unit.
    if (Foundation::toUtf8(decoded) == login)
        return decoded;
    std::u16string bytes;
    for (const char c : login)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

} // namespace WinStandIn

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
    const std::u16string& name = cachedUserName();
    if (!size || name.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Counts the terminating 0: a five-letter name needs 6.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    // A null buffer is a size query: *size receives the length needed.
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

namespace {

const std::map<DWORD, std::u16string>& systemMessages()
{
    // Keyed by error code; every text ends in a carriage return and line feed.
    static const std::map<DWORD, std::u16string> messages{
        {0, u"The operation completed successfully.\r\n"},
        {2, u"The system cannot find the file specified.\r\n"},
        {3, u"The system cannot find the path specified.\r\n"},
        {5, u"Access is denied.\r\n"},
        {8, u"Not enough memory resources are available to process this command.\r\n"},
        {87, u"The parameter is incorrect.\r\n"},
        {1400, u"Invalid window handle.\r\n"},
        {1407, u"Cannot find window class.\r\n"},
        {1410, u"Class already exists.\r\n"},
        {1428, u"Cannot set nonlocal hook without a module handle.\r\n"},
    };
    return messages;
}

} // namespace

DWORD FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*)
{
    const auto found = systemMessages().find(messageId);
    // An unknown code, a missing FORMAT_MESSAGE_FROM_SYSTEM flag or a null buffer all fail the
    // same way.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || found == systemMessages().end() || !buffer) {
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    // The size must leave room for the terminator; the count returned leaves it out.
    if (found->second.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(found->second.begin(), found->second.end(), buffer);
    buffer[found->second.size()] = u'\0';
    return static_cast<DWORD>(found->second.size());
}

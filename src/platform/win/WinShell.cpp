/*
 * Records shell-execute requests and keeps a model of notification-area icons, both in
 * process-wide vectors behind one mutex; the query functions copy them out under the same lock.
 * ShellExecuteW only appends the call and reports failure. Shell_NotifyIconW adds, changes or
 * removes the icon identified by its owner window and identifier. CoCreateGuid fills a version 4
 * identifier from std::random_device.
 */
#include "platform/win/WinShell.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "platform/win/WinFaults.h"
#include "platform/win/WinUser.h"

namespace {

std::mutex g_lock;
std::vector<WinStandIn::ShellCall> g_calls;
std::vector<WinStandIn::NotifyIcon> g_icons;

// Null pointers become empty text, so a null argument and an empty one are recorded alike.
std::u16string text(LPCWSTR value)
{
    return value ? std::u16string(value) : std::u16string();
}

} // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back({text(verb), text(file), text(parameters), text(directory), show});
    // Shell-execute results of 32 or less are errors on the platform, so callers see every request
    // as failed.
    return reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
}

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data)
{
    // The fault switch is consulted before the arguments are checked, so an armed fault fails even
    // a malformed call.
    if (const DWORD error = WinStandIn::takeFault("Shell_NotifyIconW")) {
        SetLastError(error);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(NOTIFYICONDATAW) || !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    const auto found = std::find_if(g_icons.begin(), g_icons.end(), [data](const WinStandIn::NotifyIcon& icon) {
        return icon.window == data->hWnd && icon.id == data->uID;
    });
    switch (message) {
    case NIM_ADD: {
        if (found != g_icons.end())
            return FALSE;
        // The tip ends at its first zero, or after all 128 characters when there is none.
        std::u16string tip(data->szTip, std::find(data->szTip, data->szTip + 128, u'\0'));
        g_icons.push_back({data->hWnd, data->uID, data->uFlags, data->uCallbackMessage, data->hIcon, tip, data->guidItem});
        return TRUE;
    }
    // Only the tip and the icon can change; the callback message, flags and identifier stay as
    // added.
    case NIM_MODIFY:
        if (found == g_icons.end())
            return FALSE;
        if (data->uFlags & NIF_TIP)
            found->tip = std::u16string(data->szTip, std::find(data->szTip, data->szTip + 128, u'\0'));
        if (data->uFlags & NIF_ICON)
            found->icon = data->hIcon;
        return TRUE;
    case NIM_DELETE:
        if (found == g_icons.end())
            return FALSE;
        g_icons.erase(found);
        return TRUE;
    default:
        return FALSE;
    }
}

std::int32_t CoCreateGuid(GUID* guid)
{
    if (const DWORD error = WinStandIn::takeFault("CoCreateGuid"))
        return static_cast<std::int32_t>(error);
    if (!guid)
        return static_cast<std::int32_t>(0x80070057u); // E_INVALIDARG
    std::random_device source;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char bytes[16];
    for (unsigned char& value : bytes)
        value = static_cast<unsigned char>(byte(source));
    // The high four bits of byte 6 become 0100, and byte 8 keeps the variant marker 10 in its top
    // two bits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // Data1 is assembled big-endian: bytes 0x12, 0x34, 0x56, 0x78 give 0x12345678.
    guid->Data1 = (std::uint32_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    guid->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::copy(bytes + 8, bytes + 16, guid->Data4);
    return 0;
}

namespace WinStandIn {

std::vector<NotifyIcon> notifyIcons()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_icons;
}

std::vector<ShellCall> shellCalls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

} // namespace WinStandIn

// Windows stand-in: the shell. Asking it to act on a file: the stand-in knows no shell verbs yet, so
// every call is recorded and answered SE_ERR_NOASSOC (nothing is associated with the verb).
// Notification-area icons: added, changed and deleted icons are kept per owner window and identifier;
// a test plays the user by sending the icon's callback message to its window. Shell_NotifyIconW and
// CoCreateGuid fail when armed through the fault switches (WinFaults.h) under their own names.
#pragma once

#include <string>
#include <vector>

#include "platform/win/WinTypes.h"
#include "platform/win/WinWindow.h"

constexpr long SE_ERR_NOASSOC = 31;

HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show);

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_GUID = 0x20;

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
// A new random identifier; HRESULT 0 on success.
std::int32_t CoCreateGuid(GUID* guid);

namespace WinStandIn {

struct NotifyIcon {
    HWND window;
    UINT id;
    UINT flags;
    UINT callbackMessage;
    HICON icon;
    std::u16string tip;
    GUID guid;
};

// The icons in the notification area now, in the order they were added.
std::vector<NotifyIcon> notifyIcons();

struct ShellCall {
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    INT show;
};

// The calls of this process so far, oldest first.
std::vector<ShellCall> shellCalls();

} // namespace WinStandIn

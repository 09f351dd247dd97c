// Windows stand-in: the taskbar button's thumbnail toolbar (ITaskbarList3), image lists, bitmap
// resources and the message filter, as an in-process model. Each window's toolbar keeps its image
// list and buttons; adding buttons a second time replaces them (the real shell refuses a second add,
// but a rebuilt taskbar button starts with an empty toolbar). Updating a button that was never added,
// or a toolbar of a window that does not exist, fails with E_INVALIDARG. CoCreateInstance,
// ThumbBarSetImageList, ThumbBarAddButtons, ThumbBarUpdateButtons and ChangeWindowMessageFilter fail
// when armed through the fault switches (WinFaults.h) under their own names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win/WinSystemInfo.h"
#include "platform/win/WinWindow.h"

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT LR_DEFAULTCOLOR = 0;
constexpr UINT ILC_COLOR24 = 0x0018;
constexpr DWORD MSGFLT_ADD = 1;

enum THUMBBUTTONMASK { THB_BITMAP = 0x1, THB_ICON = 0x2, THB_TOOLTIP = 0x4, THB_FLAGS = 0x8 };

struct THUMBBUTTON {
    DWORD dwMask;
    UINT iId;
    UINT iBitmap;
    HICON hIcon;
    WCHAR szTip[260];
    DWORD dwFlags;
};

class ITaskbarList3 {
public:
    virtual ~ITaskbarList3() = default;
    virtual std::uint32_t Release() = 0;
    virtual HRESULT ThumbBarSetImageList(HWND window, HIMAGELIST images) = 0;
    virtual HRESULT ThumbBarAddButtons(HWND window, UINT count, THUMBBUTTON* buttons) = 0;
    virtual HRESULT ThumbBarUpdateButtons(HWND window, UINT count, THUMBBUTTON* buttons) = 0;
};

struct CLSID_TaskbarList_t { };
struct IID_ITaskbarList3_t { };
inline constexpr CLSID_TaskbarList_t CLSID_TaskbarList{};
inline constexpr IID_ITaskbarList3_t IID_ITaskbarList3{};

HRESULT CoCreateInstance(const CLSID_TaskbarList_t& classId, void* outer, DWORD context,
                         const IID_ITaskbarList3_t& interfaceId, void** result);
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags);
BOOL DeleteObject(void* object);
HIMAGELIST ImageList_Create(int width, int height, UINT flags, int initial, int grow);
// The index of the first image added, -1 on failure.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
BOOL ImageList_Destroy(HIMAGELIST list);
BOOL ChangeWindowMessageFilter(UINT message, DWORD action);

namespace WinStandIn {

struct ThumbButton {
    UINT id;
    UINT image;
    std::u16string tip;
};

struct ThumbBar {
    // The bitmap resource numbers of the toolbar's images, in image-list order.
    std::vector<std::uintptr_t> images;
    int imageWidth = 0;
    int imageHeight = 0;
    UINT imageFlags = 0;
    std::vector<ThumbButton> buttons;
    int updates = 0;
};

// The toolbar of a window's taskbar button; false when none was set up.
bool thumbBar(HWND window, ThumbBar& bar);
// The taskbar interfaces made and not yet released.
int liveTaskbarLists();
// The messages let through the message filter.
std::vector<UINT> allowedMessages();

} // namespace WinStandIn

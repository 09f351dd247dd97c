/*
 * Models the taskbar interfaces in one state object that is never destroyed; its mutex guards
 * every toolbar, bitmap, image list and message-filter entry, and the count of live interface
 * objects. LoadImageW and ImageList_Create hand out pointers owned by that state until
 * DeleteObject or ImageList_Destroy erases them. A TaskbarList from CoCreateInstance copies
 * image-list and button data into each window's ThumbBar, and the WinStandIn queries return copies
 * taken under the lock.
 */
#include "platform/win/WinTaskbar.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/win/WinFaults.h"
#include "platform/win/WinUser.h"

struct HBITMAP__ {
    std::uintptr_t resource;
};

struct HIMAGELIST__ {
    int width;
    int height;
    UINT flags;
    std::vector<std::uintptr_t> images;
};

namespace {

struct Taskbar {
    std::mutex lock;
    std::map<HWND, WinStandIn::ThumbBar> bars;
    std::vector<std::unique_ptr<HBITMAP__>> bitmaps;
    std::vector<std::unique_ptr<HIMAGELIST__>> imageLists;
    std::vector<UINT> allowed;
    int liveLists = 0;
};

Taskbar& taskbar()
{
    // Because it is never destroyed, calls made while static objects are torn down still find it.
    static Taskbar* instance = new Taskbar; // lives to process exit
    return *instance;
}

std::u16string tipOf(const THUMBBUTTON& button)
{
    // The tip ends at the first zero, or after all 260 characters when there is none.
    const WCHAR* end = std::find(button.szTip, button.szTip + 260, u'\0');
    return std::u16string(button.szTip, end);
}

class TaskbarList : public ITaskbarList3 {
public:
    TaskbarList()
    {
        std::lock_guard<std::mutex> guard(taskbar().lock);
        ++taskbar().liveLists;
    }

    std::uint32_t Release() override
    {
        {
            std::lock_guard<std::mutex> guard(taskbar().lock);
            --taskbar().liveLists;
        }
        // Each Release destroys the object at once; there is no reference count.
        delete this;
        return 0;
    }

    HRESULT ThumbBarSetImageList(HWND window, HIMAGELIST images) override
    {
        if (const DWORD error = WinStandIn::takeFault("ThumbBarSetImageList"))
            return static_cast<HRESULT>(error);
        if (!IsWindow(window) || !images)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(taskbar().lock);
        // operator[] creates the window's toolbar if it does not exist yet. The image numbers are
        // copied, so later ImageList_Add or ImageList_Destroy calls do not change the toolbar.
        WinStandIn::ThumbBar& bar = taskbar().bars[window];
        bar.images = images->images;
        bar.imageWidth = images->width;
        bar.imageHeight = images->height;
        bar.imageFlags = images->flags;
        return S_OK;
    }

    HRESULT ThumbBarAddButtons(HWND window, UINT count, THUMBBUTTON* buttons) override
    {
        if (const DWORD error = WinStandIn::takeFault("ThumbBarAddButtons"))
            return static_cast<HRESULT>(error);
        // Only 1 to 7 buttons are accepted.
        if (!IsWindow(window) || !buttons || count == 0 || count > 7)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(taskbar().lock);
        WinStandIn::ThumbBar& bar = taskbar().bars[window];
        // Replaces any earlier buttons but keeps the image list and the update count.
        bar.buttons.clear();
        for (UINT index = 0; index < count; ++index) {
            const THUMBBUTTON& button = buttons[index];
            // A field whose mask bit is clear is stored as image 0 or as an empty tip.
            bar.buttons.push_back({button.iId, (button.dwMask & THB_BITMAP) ? button.iBitmap : 0,
                                   (button.dwMask & THB_TOOLTIP) ? tipOf(button) : std::u16string()});
        }
        return S_OK;
    }

    HRESULT ThumbBarUpdateButtons(HWND window, UINT count, THUMBBUTTON* buttons) override
    {
        if (const DWORD error = WinStandIn::takeFault("ThumbBarUpdateButtons"))
            return static_cast<HRESULT>(error);
        std::lock_guard<std::mutex> guard(taskbar().lock);
        const auto found = taskbar().bars.find(window);
        if (!IsWindow(window) || !buttons || found == taskbar().bars.end())
            return E_INVALIDARG;
        // Buttons are changed in order, and a missing id stops the loop. With two updates whose
        // second id was never added, the first button is already changed, E_INVALIDARG is returned
        // and the update is not counted. A count of 0 succeeds and still counts one update.
        for (UINT index = 0; index < count; ++index) {
            const THUMBBUTTON& update = buttons[index];
            auto button = std::find_if(found->second.buttons.begin(), found->second.buttons.end(),
                                       [&update](const WinStandIn::ThumbButton& entry) { return entry.id == update.iId; });
            if (button == found->second.buttons.end())
                return E_INVALIDARG;
            if (update.dwMask & THB_BITMAP)
                button->image = update.iBitmap;
            if (update.dwMask & THB_TOOLTIP)
                button->tip = tipOf(update);
        }
        ++found->second.updates;
        return S_OK;
    }
};

} // namespace

HRESULT CoCreateInstance(const CLSID_TaskbarList_t&, void*, DWORD, const IID_ITaskbarList3_t&, void** result)
{
    if (!result)
        return E_INVALIDARG;
    *result = nullptr;
    if (const DWORD error = WinStandIn::takeFault("CoCreateInstance"))
        return static_cast<HRESULT>(error);
    *result = static_cast<ITaskbarList3*>(new TaskbarList());
    return S_OK;
}

// Bitmap resources are handles that carry their resource number; the stand-in holds no pixels.
HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int, int, UINT)
{
    if (type != IMAGE_BITMAP || !name)
        return nullptr;
    std::lock_guard<std::mutex> guard(taskbar().lock);
    // The value of the name pointer is kept as the resource number; each call makes a new handle,
    // even for a name already loaded.
    taskbar().bitmaps.push_back(std::make_unique<HBITMAP__>(HBITMAP__{reinterpret_cast<std::uintptr_t>(name)}));
    return taskbar().bitmaps.back().get();
}

BOOL DeleteObject(void* object)
{
    std::lock_guard<std::mutex> guard(taskbar().lock);
    auto& bitmaps = taskbar().bitmaps;
    const auto found = std::find_if(bitmaps.begin(), bitmaps.end(),
                                    [object](const std::unique_ptr<HBITMAP__>& entry) { return entry.get() == object; });
    // Only handles from LoadImageW are known; anything else gives FALSE.
    if (found == bitmaps.end())
        return FALSE;
    bitmaps.erase(found);
    return TRUE;
}

HIMAGELIST ImageList_Create(int width, int height, UINT flags, int, int)
{
    std::lock_guard<std::mutex> guard(taskbar().lock);
    taskbar().imageLists.push_back(std::make_unique<HIMAGELIST__>(HIMAGELIST__{width, height, flags, {}}));
    return taskbar().imageLists.back().get();
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP)
{
    if (!list || !image)
        return -1;
    std::lock_guard<std::mutex> guard(taskbar().lock);
    list->images.push_back(image->resource);
    // Returns the index of the new image, so the third image added returns 2. The mask is ignored.
    return static_cast<int>(list->images.size()) - 1;
}

BOOL ImageList_Destroy(HIMAGELIST list)
{
    std::lock_guard<std::mutex> guard(taskbar().lock);
    auto& lists = taskbar().imageLists;
    const auto found = std::find_if(lists.begin(), lists.end(),
                                    [list](const std::unique_ptr<HIMAGELIST__>& entry) { return entry.get() == list; });
    if (found == lists.end())
        return FALSE;
    lists.erase(found);
    return TRUE;
}

BOOL ChangeWindowMessageFilter(UINT message, DWORD action)
{
    if (const DWORD error = WinStandIn::takeFault("ChangeWindowMessageFilter")) {
        SetLastError(error);
        return FALSE;
    }
    // Other actions fail without setting the last error; a message added twice is listed twice.
    if (action != MSGFLT_ADD)
        return FALSE;
    std::lock_guard<std::mutex> guard(taskbar().lock);
    taskbar().allowed.push_back(message);
    return TRUE;
}

namespace WinStandIn {

bool thumbBar(HWND window, ThumbBar& bar)
{
    std::lock_guard<std::mutex> guard(taskbar().lock);
    const auto found = taskbar().bars.find(window);
    if (found == taskbar().bars.end())
        return false;
    // The caller gets a copy, so later changes do not reach it.
    bar = found->second;
    return true;
}

int liveTaskbarLists()
{
    std::lock_guard<std::mutex> guard(taskbar().lock);
    return taskbar().liveLists;
}

std::vector<UINT> allowedMessages()
{
    std::lock_guard<std::mutex> guard(taskbar().lock);
    return taskbar().allowed;
}

} // namespace WinStandIn

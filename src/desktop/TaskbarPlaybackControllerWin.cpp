/*
 * Puts previous, play/pause and next buttons in the main window's taskbar thumbnail toolbar on
 * Windows 7 and later, and turns their clicks into playback commands. The constructor registers
 * the shell's TaskbarButtonCreated message. When the window receives it, handleTaskbarMessage
 * builds the buttons and their image list, then applies the tooltip texts. Later play-state and
 * text reports from the page only update existing buttons, each through a taskbar interface made
 * and released for that update. COM is initialised on the thread that builds the buttons and
 * released in the destructor when that succeeded.
 */
#include "desktop/TaskbarPlaybackControllerWin.h"

#include <algorithm>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/WindowsVersionUtil.h"
#include "platform/win/WinTaskbar.h"

namespace Kelvra {

namespace {

const char* const taskbarPlaybackControllerWinCategory = "TaskbarPlaybackControllerWin";

// The first three button ids equal their image positions; the middle button alternates between
// PlayImage and PauseImage.
enum ButtonId : UINT { PreviousButton = 0, PlayPauseButton = 1, NextButton = 2 };
enum Image : UINT { PreviousImage = 0, PlayImage = 1, NextImage = 2, PauseImage = 3 };
// Loaded in this order, so each bitmap's position in the image list equals its Image value.
constexpr WORD bitmapResources[] = {111, 112, 113, 114};

// The record holds 260 characters with the terminator; a longer text is cut.
void setTip(THUMBBUTTON& button, const QString& text)
{
    const std::u16string wide = text.toStdU16String();
    const std::size_t length = std::min<std::size_t>(wide.size(), 259);
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(length), button.szTip);
    button.szTip[length] = u'\0';
}

THUMBBUTTON buttonUpdate(UINT id, UINT image, const QString& tip)
{
    THUMBBUTTON button{};
    // Only the image and tooltip change on update; the button's flags are left as they were.
    button.dwMask = THB_BITMAP | THB_TOOLTIP;
    button.iId = id;
    button.iBitmap = image;
    setTip(button, tip);
    return button;
}

ITaskbarList3* createTaskbarList(HRESULT& result)
{
    void* taskbar = nullptr;
    // On failure the code comes back through result and null is returned; a non-null interface
    // must be released by the caller.
    result = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3, &taskbar);
    return result == S_OK ? static_cast<ITaskbarList3*>(taskbar) : nullptr;
}

// A fresh taskbar interface for updating the buttons; null, logged for the calling operation, when
// none can be made.
ITaskbarList3* taskbarForUpdate(const QString& function)
{
    HRESULT result = S_OK;
    ITaskbarList3* taskbar = createTaskbarList(result);
    if (!taskbar)
        Logging::LogStream(
            KELVRA_LOG_RECORD_IN(function, Logging::ERROR, taskbarPlaybackControllerWinCategory, "updateTaskbarIconCreateCoInstanceFailure"))
            .field("errorCode", static_cast<qlonglong>(result));
    return taskbar;
}

THUMBBUTTON middleButton(bool playing, const QVariantMap& texts)
{
    // While playing, the middle button offers pause, with the Pause image and the "pause" text;
    // otherwise it shows Play with the "play" text.
    return playing ? buttonUpdate(PlayPauseButton, PauseImage, texts.value(QStringLiteral("pause")).toString())
                   : buttonUpdate(PlayPauseButton, PlayImage, texts.value(QStringLiteral("play")).toString());
}

} // namespace

TaskbarPlaybackControllerWin::TaskbarPlaybackControllerWin()
{
    // Earlier systems have no thumbnail toolbar, so enabled stays false and the other methods
    // return early.
    if (WindowsVersionUtil::getCurrentWindowsVersion() < WindowsVersionUtil::Windows7)
        KELVRA_LOG(Logging::INFO, taskbarPlaybackControllerWinCategory, "blockedTaskbarOnOldWindowsEvent");
    else
        enabled = true;
    enableTaskBarIconMessages();
}

TaskbarPlaybackControllerWin::~TaskbarPlaybackControllerWin()
{
    if (comInitialized)
        CoUninitialize();
}

void TaskbarPlaybackControllerWin::enableTaskBarIconMessages()
{
    // Registration happens once, and not at all when disabled, which leaves the message id at 0 so
    // handleTaskbarMessage rejects everything.
    if (taskbarButtonCreatedMessage != 0 || !enabled)
        return;
    taskbarButtonCreatedMessage = RegisterWindowMessageW(u"TaskbarButtonCreated");
    // Adding both messages to the process's message filter lets the shell's notice and the
    // buttons' WM_COMMAND through when the process runs with higher privilege than the shell.
    if (!ChangeWindowMessageFilter(taskbarButtonCreatedMessage, MSGFLT_ADD))
        KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "filterWMTBCFailed");
    if (!ChangeWindowMessageFilter(WM_COMMAND, MSGFLT_ADD))
        KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "filterWMCOMMANDFailed");
}

bool TaskbarPlaybackControllerWin::handleTaskbarMessage(HWND window, UINT message, HINSTANCE moduleInstance)
{
    // false tells the caller this is not the button-created notice and needs its own handling.
    if (!enabled || taskbarButtonCreatedMessage == 0 || message != taskbarButtonCreatedMessage)
        return false;
    createButtons(window, moduleInstance);
    // Texts that arrived before the buttons existed were skipped by
    // setPlaybcakControlCommandStrings, because windowHandle was null, so they are applied here.
    if (!commandStrings.isEmpty())
        setPlaybcakControlCommandStrings();
    return true;
}

bool TaskbarPlaybackControllerWin::handleThumbButton(int buttonId)
{
    // The id is the button's iId; any other value is not a button of this toolbar.
    switch (buttonId) {
    case PreviousButton:
        PrevTrack();
        return true;
    case PlayPauseButton:
        PlayPauseToggle();
        return true;
    case NextButton:
        NextTrack();
        return true;
    default:
        return false;
    }
}

void TaskbarPlaybackControllerWin::createButtons(HWND window, HINSTANCE moduleInstance)
{
    if (!enabled)
        return;
    windowHandle = window;
    // New buttons start with the Play image, so the recorded state is reset to match.
    playing = false;
    THUMBBUTTON buttons[3]{};
    // The index doubles as button id and image position, giving previous, play and next; there are
    // no tooltips until the texts are applied.
    for (UINT index = 0; index < 3; ++index) {
        buttons[index].dwMask = THB_BITMAP;
        buttons[index].iId = index;
        buttons[index].iBitmap = index;
    }
    const HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // A negative HRESULT is a failure, such as COM already set up in another mode on this thread;
    // it is logged and creation goes on. S_FALSE counts as success and is balanced by
    // CoUninitialize later.
    if (initialized < 0) {
        KELVRA_LOG(Logging::WARNING, taskbarPlaybackControllerWinCategory, "taskbarButtonsCoInitializeExFailed")
            .field("threadId", Event::Dispatcher::currentThreadId())
            .field("result", static_cast<qlonglong>(initialized));
    } else {
        comInitialized = true;
    }
    HRESULT result = S_OK;
    ITaskbarList3* taskbar = createTaskbarList(result);
    if (!taskbar) {
        KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "createTaskbarIconCoCreateFailure").field("errorCode", static_cast<qlonglong>(result));
        return;
    }
    HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR24, 5, 0);
    for (WORD resource : bitmapResources) {
        HBITMAP bitmap = static_cast<HBITMAP>(
            LoadImageW(moduleInstance, MAKEINTRESOURCEW(resource), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
        ImageList_Add(images, bitmap, nullptr);
    }
    // The buttons refer to image positions, so they are added only if the image list was accepted.
    result = taskbar->ThumbBarSetImageList(window, images);
    if (result != S_OK) {
        KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "createTaskbarIconSetImagesFailure")
            .field("errorCode", static_cast<qlonglong>(result));
    } else {
        result = taskbar->ThumbBarAddButtons(window, 3, buttons);
        if (result != S_OK)
            KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "createTaskbarIconButtonsFailure")
                .field("errorCode", static_cast<qlonglong>(result));
    }
    // The interface is released after use; the buttons stay with the window.
    taskbar->Release();
}

void TaskbarPlaybackControllerWin::setPlaybcakControlCommandStrings()
{
    // Until createButtons records the window there is nothing to update.
    if (!windowHandle)
        return;
    auto text = [this](const char* key) { return commandStrings.value(QString::fromLatin1(key)).toString(); };
    THUMBBUTTON previous = buttonUpdate(PreviousButton, PreviousImage, text("prev"));
    THUMBBUTTON middle = middleButton(playing, commandStrings);
    THUMBBUTTON next = buttonUpdate(NextButton, NextImage, text("next"));
    ITaskbarList3* taskbar = taskbarForUpdate(KELVRA_FUNCTION);
    if (!taskbar)
        return;
    const struct {
        THUMBBUTTON* button;
        const char* failure;
    } updates[] = {{&previous, "updateTaskbarPrevIconButtonsFailure"},
                   {&middle, "updateTaskbarPlayPauseIconButtonsFailure"},
                   {&next, "updateTaskbarNextIconButtonsFailure"}};
    // One button per call, so a failure on one is logged under its own event and the others are
    // still tried.
    for (const auto& update : updates) {
        const HRESULT result = taskbar->ThumbBarUpdateButtons(windowHandle, 1, update.button);
        if (result != S_OK)
            KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, update.failure).field("errorCode", static_cast<qlonglong>(result));
    }
    taskbar->Release();
}

void TaskbarPlaybackControllerWin::togglePlaybackControls(const QString& playState)
{
    if (!enabled)
        return;
    QString state = playState;
    // "Toggle" flips the recorded state. Example: playing is true, so "Toggle" becomes "Not
    // Playing", playing becomes false, and the middle button shows Play with the "play" text.
    if (state == QLatin1String("Toggle"))
        state = playing ? QStringLiteral("Not Playing") : QStringLiteral("Playing");
    if (state == QLatin1String("Playing")) {
        playing = true;
    } else if (state == QLatin1String("Not Playing")) {
        playing = false;
    } else {
        // Any other text is logged as received and changes nothing.
        KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "badTaskbarIconStateReceived").field("state", playState);
        return;
    }
    THUMBBUTTON middle = middleButton(playing, commandStrings);
    ITaskbarList3* taskbar = taskbarForUpdate(KELVRA_FUNCTION);
    if (!taskbar)
        return;
    const HRESULT result = taskbar->ThumbBarUpdateButtons(windowHandle, 1, &middle);
    // Released before the check, which needs only the HRESULT.
    taskbar->Release();
    if (result != S_OK)
        KELVRA_LOG(Logging::ERROR, taskbarPlaybackControllerWinCategory, "updateTaskbarIconButtonsFailure").field("errorCode", static_cast<qlonglong>(result));
}

} // namespace Kelvra

/*
 * Turns the desktop's media actions into one-string commands for the web page and keeps what the
 * page reports back. Two UI-thread subscriptions receive the play state and the button texts, and
 * each hands what it got to the subclass through its pure virtual hooks. The text map starts with
 * English defaults for the four keys that subclasses read.
 */
#include "desktop/NativePlaybackController.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Ipc/VariantMessages.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const mediaCategory = "TaskbarManager";

} // namespace

NativePlaybackController::NativePlaybackController()
{
    // The message body must convert to a map, or the report is dropped; a missing "playState"
    // reaches the subclass as the empty text.
    playToggleConnection = Event::subscribeOnThread(
        "PlayToggle_NativePlaybackController",
        [this](const Event::Arguments& arguments) {
            QVariantMap body;
            if (Ipc::messageVariantMap(arguments, body))
                togglePlaybackControls(body.value(QStringLiteral("playState")).toString());
        },
        Event::UI_THREAD);
    commandStringsConnection = Event::subscribeOnThread(
        "PlaybackCommandStrings_NativePlaybackController",
        [this](const Event::Arguments& arguments) {
            QVariantMap body;
            if (!Ipc::messageVariantMap(arguments, body))
                return;
            // The page's "commands" map replaces the whole map, defaults included, so a key it
            // leaves out reads back as empty text.
            commandStrings = body.value(QStringLiteral("commands")).toMap();
            setPlaybcakControlCommandStrings();
        },
        Event::UI_THREAD);
    // Defaults for the keys prev, play, next and pause, used until the page sends its own texts.
    commandStrings.insert(QStringLiteral("prev"), QStringLiteral("Previous"));
    commandStrings.insert(QStringLiteral("play"), QStringLiteral("Play"));
    commandStrings.insert(QStringLiteral("next"), QStringLiteral("Next"));
    commandStrings.insert(QStringLiteral("pause"), QStringLiteral("Pause"));
}

NativePlaybackController::~NativePlaybackController() = default;

// The page takes its commands from the native message queue: one string, not a dictionary.
bool NativePlaybackController::sendCommand(const QString& command)
{
    // The command is the single element of the message's argument list, sent to the render
    // process; the router's result is the return value.
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("Command_NativeMessageQueue");
    Ipc::QtVariantListToCefValueList(QVariantList{command}, message->GetArgumentList());
    return Ipc::ProcessMessageRouter::instance().sendProcessMessage(PID_RENDERER, message);
}

void NativePlaybackController::NextTrack()
{
    // A failed send is only logged; the action is not retried.
    if (!sendCommand(QStringLiteral("MediaAction_NextTrack")))
        KELVRA_LOG(Logging::ERROR, mediaCategory, "nextTrackSendFailed");
}

void NativePlaybackController::PlayPauseToggle()
{
    if (!sendCommand(QStringLiteral("MediaAction_PlayToggle")))
        KELVRA_LOG(Logging::ERROR, mediaCategory, "playToggleSendFailed");
}

void NativePlaybackController::PrevTrack()
{
    if (!sendCommand(QStringLiteral("MediaAction_PrevTrack")))
        KELVRA_LOG(Logging::ERROR, mediaCategory, "prevTrackSendFailed");
}

void NativePlaybackController::StopTrack()
{
    if (!sendCommand(QStringLiteral("MediaAction_StopTrack")))
        KELVRA_LOG(Logging::ERROR, mediaCategory, "stopTrackSendFailed");
}

} // namespace Kelvra

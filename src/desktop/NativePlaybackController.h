// Desktop playback controls as commands for the web application's player: the four media actions go
// to the page's native message queue; the page reports its play state and the buttons' tooltip texts.
#pragma once

#include <QString>
#include <QVariantMap>

#include <boost/shared_ptr.hpp>

namespace Kelvra {

namespace Event {
class Connection;
}

class NativePlaybackController {
public:
    NativePlaybackController();
    virtual ~NativePlaybackController();
    NativePlaybackController(const NativePlaybackController&) = delete;
    NativePlaybackController& operator=(const NativePlaybackController&) = delete;

    virtual void togglePlaybackControls(const QString& playState) = 0;
    virtual void setPlaybcakControlCommandStrings() = 0;

    void NextTrack();
    void PlayPauseToggle();
    void PrevTrack();
    void StopTrack();
    bool sendCommand(const QString& command);

    bool isEnabled() const { return enabled; }
    bool isPlaying() const { return playing; }
    QVariantMap getCommandStrings() const { return commandStrings; }

protected:
    boost::shared_ptr<Event::Connection> playToggleConnection;
    boost::shared_ptr<Event::Connection> commandStringsConnection;
    bool enabled = false;
    bool playing = false;
    QVariantMap commandStrings;
};

} // namespace Kelvra

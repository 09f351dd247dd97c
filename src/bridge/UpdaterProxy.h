// The render-side half of installing a new version: it names where the installer must be placed and
// asks the browser process's update installer to prepare and then run it.
#pragma once

#include <QObject>
#include <QString>

#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Broker.h"

namespace Kelvra {

class UpdaterProxy : public QObject {
    Q_OBJECT

public:
    UpdaterProxy();

    // The per-user update folder, the directory separator and "Updater.exe".
    QString getUpdaterPath() const;
    bool initialize();
    bool prepareUpdate(const QString& path);
    bool runUpdate();

signals:
    void signalUpdatePrepared(bool status);

private:
    void onUpdatePrepared(const Event::Arguments& arguments);

    boost::shared_ptr<Event::Connection> m_preparedConnection;
};

} // namespace Kelvra

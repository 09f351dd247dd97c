// The page's folder and file pickers: a request goes to the browser process's dialog manager, and
// each answer comes back as one of four signals. Answers are not paired with requests here.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Broker.h"

namespace Kelvra {

class DialogProxy : public QObject {
    Q_OBJECT

public:
    explicit DialogProxy(QObject* parent = nullptr);

    // A new folder may be made in the picker.
    Q_INVOKABLE void browseForDirectory(const QString& description);
    Q_INVOKABLE void browseForDirectory();
    Q_INVOKABLE void browseForDirectory(const QString& description, bool allowDirCreation);
    Q_INVOKABLE void browseForFiles(const QString& description, const QStringList& extensions,
                                    bool browseForMultipleFiles);

signals:
    void signalDirectorySelectionCancelled();
    void signalDirectorySelected(QString directoryPath);
    void signalFilesSelected(QVariantList filePaths);
    void signalFileSelectionCancelled();

private:
    void onFilesSelected(const Event::Arguments& arguments);
    void onDirectorySelected(const Event::Arguments& arguments);

    std::vector<boost::shared_ptr<Event::Connection>> m_connections;
};

} // namespace Kelvra

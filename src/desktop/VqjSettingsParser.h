// The settings that the maker's older download program left in the user's profile, read once so that
// the web application can take over the ones it wants. The native side does not interpret them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace Kelvra {

class VqjSettingsParser {
public:
    // Reads the first settings file that exists.
    VqjSettingsParser();

    void parseVqjSettings();
    QVariantMap getSettings() const { return m_settings; }
    // The candidate files, in the order they are tried.
    static QStringList candidateFiles();
    // The first existing candidate's bytes up to its first zero byte; empty when none exists.
    static QByteArray readSettingsFile();
    // The settings in the text of a settings file; what was read before a parse error is kept.
    static QVariantMap parseSettingsText(const QByteArray& text);

private:
    QVariantMap m_settings;
};

} // namespace Kelvra

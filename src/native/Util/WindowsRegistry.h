// One value under a key of the current user's registry hive per call; failures are logged and come
// back as an empty result or false.
#pragma once

#include <QByteArray>
#include <QString>

namespace Kelvra {
namespace WindowsRegistry {

// "SOFTWARE\Orvane\Orvane Music\"
extern const QString programKey;

// Empty on any failure and for a value of zero length.
QByteArray readRegistryValue(const QString& regKey, const QString& valueKey);
// Creates every missing key on the path; stores the bytes as a binary value.
bool writeRegistryValue(const QString& regKey, const QString& valueKey, const QByteArray& value);
bool hasRegistryValue(const QString& regKey, const QString& valueKey);
bool deleteRegistryValue(const QString& regKey, const QString& valueKey);

} // namespace WindowsRegistry
} // namespace Kelvra

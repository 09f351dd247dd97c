// The names and descriptions of the audio library's error codes and of the player's own codes
// 100 to 106, and the stamp that writes a code into an error map for the page.
//
//   QVariantMap error = Kelvra::Audio::makeErrorMap(BASS_ErrorGetCode(), {{"source", source}});
#pragma once

#include <cstdint>

#include <QString>
#include <QVariantMap>

namespace Kelvra {
namespace Audio {

// "Unknown Error Code" for a code without a row.
const char* bassErrorName(std::int32_t code);
const char* bassErrorDescription(std::int32_t code);
// The player's name or description for 100 to 106, the library's for every other code.
QString errorName(std::int32_t code);
QString errorBrief(std::int32_t code);
// The map with "errorCode", "errorName" and "errorBrief" set for the code; other entries are kept.
QVariantMap makeErrorMap(std::int32_t code, QVariantMap map);

} // namespace Audio
} // namespace Kelvra

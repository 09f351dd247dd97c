// The statistics of one HTTP transfer as Qt signals carry them: the request layer's transfer timer,
// known to Qt's meta-type system under the name "UrlRequestStats".
//
//   qRegisterMetaType<Kelvra::UrlRequestStats>("UrlRequestStats");
#pragma once

#include <QMetaType>

#include "native/Util/TransferTimer.h"

namespace Kelvra {

using UrlRequestStats = TransferTimer;

} // namespace Kelvra

Q_DECLARE_METATYPE(Kelvra::UrlRequestStats)

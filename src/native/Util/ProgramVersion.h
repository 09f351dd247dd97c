// The program's version text: four decimal numbers joined by full stops.
#pragma once

namespace Kelvra {

constexpr const char* programVersion = "6.6.1.1350";

} // namespace Kelvra

// The kind of this process, fixed once at the very start from the command line's --type= switch.
#pragma once

#include <string>

class QString;

namespace Kelvra {

enum class ProcessType { Browser = 1, Renderer = 2, Gpu = 3, Utility = 4, CrashpadHandler = 5 };

// Finds "--type=([a-z-]+)" anywhere in the command-line text; without a match the kind stays browser.
void parseProcessType(const QString& commandLine);
ProcessType currentProcessType();

} // namespace Kelvra

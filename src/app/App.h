#pragma once

#include <string>

namespace Kelvra {

// The application's process-wide queries; safe on any thread once start-up has set the kind.
class App {
public:
    static bool isBrowserProcess();
    static bool isRenderProcess();
    // "browser", "renderer", "gpu", "utility" or "crashpad-handler".
    static std::string processTypeName();
};

} // namespace Kelvra

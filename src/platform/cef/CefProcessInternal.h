// Embedded-browser stand-in, internal: what the process start and the browser host share.
#pragma once

namespace CefStandIn {

// Switches of a render process's command line that carry what the framework hands it.
constexpr const char* extraInfoSwitch = "stand-in-extra-info";
constexpr const char* urlSwitch = "stand-in-url";

// Drops the browsers and ends their render processes: their standard input is closed, and a process
// that has not ended after a few seconds is killed.
void endBrowsers();

} // namespace CefStandIn

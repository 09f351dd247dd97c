// Windows stand-in: named pipes are Unix-domain sockets. A pipe name "\\.\pipe\NAME" becomes the socket
// NAME in the per-user runtime folder: $XDG_RUNTIME_DIR, else "orvane-<uid>" under the temporary
// folder ($TMPDIR or /tmp), created with mode 0700 and refused when another user owns it or others
// may enter it.
#pragma once

#include <string>

namespace WinStandIn {

// Empty when no private runtime folder can be had.
std::string runtimeDirectory();
// The socket path for a pipe name; empty when there is no runtime folder.
std::string pipeSocketPath(const std::string& pipeName);

} // namespace WinStandIn

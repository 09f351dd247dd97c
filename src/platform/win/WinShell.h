// Windows stand-in: asking the shell to act on a file. The stand-in knows no shell verbs yet: every
// call is recorded and answered SE_ERR_NOASSOC (nothing is associated with the verb).
#pragma once

#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

using HWND = void*;
using HINSTANCE = void*;
using INT = int;

constexpr INT SW_HIDE = 0;
constexpr INT SW_SHOWNORMAL = 1;
constexpr long SE_ERR_NOASSOC = 31;

HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show);

namespace WinStandIn {

struct ShellCall {
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    INT show;
};

// The calls of this process so far, oldest first.
std::vector<ShellCall> shellCalls();

} // namespace WinStandIn

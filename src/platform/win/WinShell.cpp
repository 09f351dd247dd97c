#include "platform/win/WinShell.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::vector<WinStandIn::ShellCall> g_calls;

std::u16string text(LPCWSTR value)
{
    return value ? std::u16string(value) : std::u16string();
}

} // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back({text(verb), text(file), text(parameters), text(directory), show});
    return reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
}

namespace WinStandIn {

std::vector<ShellCall> shellCalls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

} // namespace WinStandIn

/*
 * Keeps a mutex-guarded table from call name to armed error. failNext and failAlways arm an entry,
 * overwriting any earlier one for that name. takeFault reads the entry at the call site and erases
 * one-time entries as it goes.
 */
#include "platform/win/WinFaults.h"

#include <map>
#include <mutex>

namespace WinStandIn {

namespace {

struct Fault {
    std::uint32_t error;
    bool persistent;
};

std::mutex faultMutex;
std::map<std::string, Fault>& faults()
{
    static std::map<std::string, Fault> table;
    return table;
}

} // namespace

void failNext(const std::string& call, std::uint32_t error)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    faults()[call] = {error, false};
}

void failAlways(const std::string& call, std::uint32_t error)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    faults()[call] = {error, true};
}

void clearFaults()
{
    std::lock_guard<std::mutex> guard(faultMutex);
    faults().clear();
}

void clearFault(const std::string& call)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    faults().erase(call);
}

// 0 doubles as "not armed", so arming error 0 behaves exactly like no fault.
std::uint32_t takeFault(const std::string& call)
{
    std::lock_guard<std::mutex> guard(faultMutex);
    const auto found = faults().find(call);
    if (found == faults().end())
        return 0;
    const std::uint32_t error = found->second.error;
    if (!found->second.persistent)
        faults().erase(found);
    return error;
}

} // namespace WinStandIn

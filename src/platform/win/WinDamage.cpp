/*
 * Keeps one process-wide damage reporter behind a mutex and sends each report to it, or to
 * standard error when it is empty. setAside renames a file to the first unused timestamped name,
 * then reports the outcome whether or not the rename succeeded.
 */
#include "platform/win/WinDamage.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <sys/stat.h>

namespace WinStandIn {

namespace {

std::mutex reporterMutex;

DamageReporter& reporter()
{
    static DamageReporter current;
    return current;
}

bool exists(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

void setDamageReporter(DamageReporter newReporter)
{
    std::lock_guard<std::mutex> guard(reporterMutex);
    reporter() = std::move(newReporter);
}

void reportDamage(const std::string& what)
{
    DamageReporter current;
    {
        std::lock_guard<std::mutex> guard(reporterMutex);
        // Copied under the lock so a concurrent setDamageReporter cannot replace it while it is
        // being called.
        current = reporter();
    }
    // Called outside the lock: the reporter may itself read what the stand-ins keep.
    if (current)
        current(what);
    else
        std::fprintf(stderr, "%s\n", what.c_str());
}

bool setAside(const std::string& path, const std::string& reason)
{
    const std::string prefix = path + ".damaged-" + std::to_string(std::time(nullptr));
    std::string kept = prefix;
    // Adds -1, -2, ... while the name exists; lstat counts even a dangling symlink as taken.
    for (int counter = 1; exists(kept); ++counter)
        kept = prefix + "-" + std::to_string(counter);
    const bool moved = std::rename(path.c_str(), kept.c_str()) == 0;
    reportDamage(path + ": " + reason + (moved ? "; kept as " + kept : "; could not be moved aside"));
    return moved;
}

} // namespace WinStandIn

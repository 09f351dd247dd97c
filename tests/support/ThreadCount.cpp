#include "support/ThreadCount.h"

#include <dirent.h>

#include <thread>

namespace TestSupport {

std::size_t processThreadCount()
{
    static const bool helperStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)helperStarted;
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(dir);
    }
    return count;
}

} // namespace TestSupport

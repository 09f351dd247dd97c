#include "platform/win/WinPipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace WinStandIn {

namespace {

bool isPrivateFolder(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0;
}

constexpr int maxRuntimeAlternatives = 10;

} // namespace

std::string runtimeDirectory()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && isPrivateFolder(runtime))
        return runtime;
    const char* temp = std::getenv("TMPDIR");
    const std::string base = temp && *temp ? temp : "/tmp";
    const std::string first = base + "/orvane-" + std::to_string(::geteuid());
    // Another user may have made the folder first: the next free name of the same form is taken
    // instead, the same one by every process of this user. A shared folder is never used.
    for (int alternative = 0; alternative < maxRuntimeAlternatives; ++alternative) {
        const std::string folder = alternative == 0 ? first : first + "-" + std::to_string(alternative);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return {};
        if (isPrivateFolder(folder))
            return folder;
    }
    return {};
}

std::string pipeSocketPath(const std::string& pipeName)
{
    const std::string folder = runtimeDirectory();
    if (folder.empty())
        return {};
    const std::size_t slash = pipeName.find_last_of("\\/");
    return folder + "/" + (slash == std::string::npos ? pipeName : pipeName.substr(slash + 1));
}

} // namespace WinStandIn

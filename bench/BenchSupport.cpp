/*
 * Gives the benchmarks a per-run scratch folder, the counters that compare two paths, and a way to
 * run this same program again as a helper process. The scratch path lives in a function-local
 * static. On first use it is either taken from ORVANE_BENCH_SCRATCH, which a child inherits
 * through environ, or created with mkdtemp and removed at exit. ChildRole objects fill a static
 * table of roles during static initialisation. runChildRole picks a role from the command line,
 * and startChild spawns /proc/self/exe with that flag and a connected socket.
 */
#include "BenchSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

// Passed to posix_spawn, so the child gets the current environment, including what useScratchHome
// has set.
extern char** environ;

namespace Bench {

namespace {

// The role name follows the prefix directly in argv[1], as in "--bench-child=pipe-echo".
const char* const childFlag = "--bench-child=";

// A function-local static, so ChildRole objects at namespace scope in other files can register
// whatever order their files are initialised in.
std::map<std::string, std::function<int(int)>>& roles()
{
    static std::map<std::string, std::function<int(int)>> table;
    return table;
}

std::string& scratchPath()
{
    static std::string path;
    return path;
}

// Registered with atexit only by the process that created the folder, so a child that inherited
// the path never removes it.
void removeScratch()
{
    if (!scratchPath().empty())
        boost::filesystem::remove_all(scratchPath());
}

} // namespace

const std::string& scratchFolder()
{
    if (scratchPath().empty()) {
        // A spawned child takes its parent's folder and registers no removal.
        if (const char* inherited = std::getenv("ORVANE_BENCH_SCRATCH"))
            return scratchPath() = inherited;
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/orvane-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("no scratch folder");
        scratchPath() = pattern;
        std::atexit(removeScratch);
    }
    return scratchPath();
}

// Folders set here go into this process's environment, so children started afterwards inherit
// them.
void useScratchHome()
{
    const std::string root = scratchFolder();
    const std::pair<const char*, std::string> folders[] = {{"HOME", root + "/home"},
        {"XDG_DATA_HOME", root + "/home/.local/share"}, {"XDG_CONFIG_HOME", root + "/home/.config"},
        {"XDG_CACHE_HOME", root + "/home/.cache"}, {"XDG_RUNTIME_DIR", root + "/run"}, {"TMPDIR", root + "/tmp"}};
    for (const auto& [name, path] : folders) {
        // create_directories makes missing parents too, so the list's order does not matter.
        boost::filesystem::create_directories(path);
        ::setenv(name, path.c_str(), 1);
    }
    ::chmod((root + "/run").c_str(), 0700);
    ::setenv("ORVANE_BENCH_SCRATCH", root.c_str(), 1);
}

void reportPair(benchmark::State& state, double oursSeconds, double rawSeconds, double operations)
{
    // With no operations, for example zero iterations, no counters are added.
    if (operations <= 0)
        return;
    state.counters["ours"] = benchmark::Counter(oursSeconds / operations);
    state.counters["raw"] = benchmark::Counter(rawSeconds / operations);
    // Example: ours 2 s and raw 4 s over 1000 operations give ours 0.002, raw 0.004 and ratio 0.5.
    // When raw is 0, ratio is set to 0 rather than divided by zero.
    state.counters["ratio"] = benchmark::Counter(rawSeconds > 0 ? oursSeconds / rawSeconds : 0);
}

ChildRole::ChildRole(const char* name, std::function<int(int)> run)
{
    // Registering an existing name replaces the earlier function.
    roles()[name] = std::move(run);
}

bool runChildRole(int argc, char** argv, int& code)
{
    // Needs the program name, the flag and the descriptor, so at least three arguments.
    if (argc < 3 || std::strncmp(argv[1], childFlag, std::strlen(childFlag)) != 0)
        return false;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto role = roles().find(argv[1] + std::strlen(childFlag));
    // An unknown role exits with 2, and a descriptor that is not a number reads as 0.
    code = role == roles().end() ? 2 : role->second(std::atoi(argv[2]));
    return true;
}

Child startChild(const std::string& role)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    // The child's end is passed as descriptor 3, which the spawn's dup2 leaves open across exec.
    const int childEnd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], childEnd);
    // Starts this same executable again, so the role must be registered in this binary.
    std::string program = "/proc/self/exe";
    std::string flag = childFlag + role;
    std::string descriptor = std::to_string(childEnd);
    char* argv[] = {program.data(), flag.data(), descriptor.data(), nullptr};
    Child child;
    // posix_spawn returns an error number itself rather than setting errno; 0 means started.
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        throw std::runtime_error("could not start the benchmark's second process");
    }
    child.socket = pair[0];
    return child;
}

void stopChild(Child& child)
{
    // Closing first lets a child blocked on the socket see end of file and exit.
    if (child.socket >= 0)
        ::close(child.socket);
    child.socket = -1;
    if (child.pid <= 0)
        return;
    // Polls 100 times at 10 ms, about one second, before killing. A second call finds socket and
    // pid at -1 and returns at once.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            child.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

} // namespace Bench

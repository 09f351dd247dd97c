#include "support/TwinProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

TwinProcess::~TwinProcess()
{
    kill();
}

bool TwinProcess::start(const std::string& testFilter, const std::string& roleVariable, const std::string& role)
{
    // The role goes into the twin's environment only: this process's own stays as it is.
    std::vector<std::string> environment;
    const std::string prefix = roleVariable + "=";
    for (char** entry = environ; *entry; ++entry) {
        if (std::string(*entry).rfind(prefix, 0) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(prefix + role);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + testFilter;
    char* argv[] = {self.data(), filter.data(), nullptr};
    return ::posix_spawn(&m_pid, self.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
}

int TwinProcess::exitStatus(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void TwinProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = 0;
}

} // namespace TestSupport

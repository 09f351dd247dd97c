// A temporary home for one test: HOME, the XDG folders and TMPDIR point into a fresh folder
// that is removed afterwards, so tests never touch the real user's files and can run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace TestSupport {

class ScopedTempHome {
public:
    ScopedTempHome();
    ~ScopedTempHome();
    ScopedTempHome(const ScopedTempHome&) = delete;
    ScopedTempHome& operator=(const ScopedTempHome&) = delete;

    const std::string& root() const { return m_root; }
    std::string home() const { return m_root + "/home"; }
    std::string dataHome() const { return home() + "/.local/share"; }
    std::string configHome() const { return home() + "/.config"; }
    std::string cacheHome() const { return home() + "/.cache"; }
    std::string runtimeDir() const { return m_root + "/run"; }
    std::string tempDir() const { return m_root + "/tmp"; }

private:
    std::string m_root;
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

// Base fixture for tests that need an isolated home.
class TempHomeTest : public ::testing::Test {
protected:
    ScopedTempHome tempHome;
};

} // namespace TestSupport

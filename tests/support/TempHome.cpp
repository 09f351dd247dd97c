#include "support/TempHome.h"

#include <boost/filesystem.hpp>

#include <cstdlib>

namespace TestSupport {

namespace fs = boost::filesystem;

namespace {

const char* const isolatedVariables[]
    = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

} // namespace

ScopedTempHome::ScopedTempHome()
{
    const fs::path base = fs::temp_directory_path() / fs::unique_path("orvane-test-%%%%-%%%%-%%%%");
    m_root = base.string();
    for (const char* name : isolatedVariables) {
        const char* value = std::getenv(name);
        m_saved[name] = {value != nullptr, value ? value : ""};
    }
    const std::string folders[] = {dataHome(), configHome(), cacheHome(), runtimeDir(), tempDir()};
    for (const std::string& folder : folders)
        fs::create_directories(folder);
    fs::permissions(runtimeDir(), fs::owner_all);
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
    setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
    setenv("XDG_CACHE_HOME", cacheHome().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
    setenv("TMPDIR", tempDir().c_str(), 1);
}

ScopedTempHome::~ScopedTempHome()
{
    for (const auto& [name, saved] : m_saved) {
        if (saved.first)
            setenv(name.c_str(), saved.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    boost::system::error_code ignored;
    fs::remove_all(m_root, ignored);
}

} // namespace TestSupport

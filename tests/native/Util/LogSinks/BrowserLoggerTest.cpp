#include "native/Util/LogSinks/AppLogger.h"
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>
#include "native/Util/StorageLocations.h"
#include "native/Util/Event/Dispatcher.h"
#include "support/TempHome.h"

class BrowserLoggerTest : public TestSupport::TempHomeTest {};

TEST_F(BrowserLoggerTest, Probe)
{
    ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
    Kelvra::Event::Dispatcher::instance();
    Kelvra::Logging::instance().setProcessName("browser");
    Kelvra::Logging::instance().setLogger(std::make_unique<Kelvra::BrowserLogger>());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Kelvra::Logging::instance().startNewLogFile();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string logs = Kelvra::Storage::getLogsDirectory().toStdString();
    std::system(("ls -la '" + logs + "'; for f in '" + logs + "'/*; do echo \"== $f\"; cat -A \"$f\"; done").c_str());
    Kelvra::Logging::instance().setLogger(nullptr);
}

// A second copy of the running test program, started to play the other process of a two-process
// test. It runs the one test case its filter names; that case learns its role from an environment
// variable that only the twin's environment holds, and skips itself when the variable is absent.
//
//     TestSupport::TwinProcess twin;
//     ASSERT_TRUE(twin.start("MyRenderTwin.Run", "ORVANE_TEST_MY_TWIN", "render"));
//     EXPECT_EQ(twin.exitStatus(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace TestSupport {

class TwinProcess {
public:
    TwinProcess() = default;
    TwinProcess(const TwinProcess&) = delete;
    TwinProcess& operator=(const TwinProcess&) = delete;
    // A twin still running is killed.
    ~TwinProcess();

    bool start(const std::string& testFilter, const std::string& roleVariable, const std::string& role);
    // The exit code once the twin has ended (128 + signal when a signal ended it); -1 when it did not
    // end in time.
    int exitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void kill();

private:
    pid_t m_pid = 0;
};

} // namespace TestSupport

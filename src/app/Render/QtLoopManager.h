// Gives Qt its time on a framework thread that never runs a Qt event loop: a task that delivers Qt's
// events and posts itself again every 200 ms.
#pragma once

#include <mutex>

#include "native/Util/Lock.h"
#include "platform/cef/CefTask.h"

namespace Kelvra {

class QtLoopTask : public CefTask {
public:
    explicit QtLoopTask(int threadId)
        : m_threadId(threadId)
    {
    }

    // On the browser's UI thread also processes Qt's events; elsewhere only sends the posted ones.
    void Execute() override;
    void reschedule();

private:
    const int m_threadId;
    IMPLEMENT_REFCOUNTING(QtLoopTask);
};

class QtLoopManager : public virtual CefBaseRefCounted {
public:
    void startBrowserLoop();
    void startRenderLoop();

private:
    void start(bool& started, int threadId);

    bool m_browserLoopStarted = false;
    bool m_renderLoopStarted = false;
    Foundation::details::BaseLock<std::mutex> m_lock;
    IMPLEMENT_REFCOUNTING(QtLoopManager);
};

} // namespace Kelvra

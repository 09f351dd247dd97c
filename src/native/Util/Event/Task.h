// The unit of work that crosses threads: a callback or a framework task.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/function.hpp>

#include "platform/cef/CefTask.h"

namespace Kelvra {
namespace Event {

class Task {
public:
    Task() = default;
    Task(CefRefPtr<CefTask> task)
        : cefTask(std::move(task))
    {
    }
    template <typename F,
        typename = std::enable_if_t<!std::is_convertible<std::decay_t<F>, CefRefPtr<CefTask>>::value
            && !std::is_same<std::decay_t<F>, Task>::value>>
    Task(F&& function)
        : callback(std::forward<F>(function))
    {
    }

    // Runs the framework task when there is one, else the callback; with neither,
    // raises boost::bad_function_call.
    void operator()() const
    {
        if (cefTask)
            cefTask->Execute();
        else
            callback();
    }

    boost::function<void()> callback;
    CefRefPtr<CefTask> cefTask;
};

// A framework task that carries a Task, for callbacks bound for a framework thread.
class TaskWrapper : public CefTask {
public:
    explicit TaskWrapper(Task task)
        : m_task(std::move(task))
    {
    }
    void Execute() override { m_task(); }

private:
    Task m_task;
    IMPLEMENT_REFCOUNTING(TaskWrapper);
};

} // namespace Event
} // namespace Kelvra

// Embedded-browser stand-in: the message loop of the process's main thread, and the start and end of
// the framework's threads.
#pragma once

// Runs the main thread's tasks until CefQuitMessageLoop.
void CefRunMessageLoop();
// Runs the main thread's tasks that are due now, without waiting.
void CefDoMessageLoopWork();
void CefQuitMessageLoop();

namespace CefStandIn {

enum class ProcessKind { Browser, Renderer };

// Makes the calling thread the main thread (0 in a browser process, 7 in a render process) and, in a
// browser process, starts threads 1 to 6. Called when the framework initialises.
void startThreads(ProcessKind kind);
// Ends every thread; queued tasks are released unrun and later posts are refused.
void stopThreads();

} // namespace CefStandIn

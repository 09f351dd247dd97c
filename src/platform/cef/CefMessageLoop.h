// Embedded-browser stand-in: the message loop of the process's main thread, and the start and end of
// the framework's threads.
#pragma once

// Runs the main thread's tasks until CefQuitMessageLoop; every few milliseconds it also gives Qt's
// event dispatcher its turn and dispatches the Windows messages posted to the main thread's windows.
void CefRunMessageLoop();
// Runs the main thread's tasks that are due now, without waiting.
void CefDoMessageLoopWork();
void CefQuitMessageLoop();

namespace CefStandIn {

// SingleProcess is the framework's single-process mode: the browser's threads and a render main
// thread (7) of its own in one process. RendererWithSchemes is a render process whose calling thread
// is 7 and which also runs the IO thread (6), so that the custom schemes registered in the process
// answer its URL requests as the browser process would (tests of render-side clients of a scheme).
enum class ProcessKind { Browser, Renderer, SingleProcess, RendererWithSchemes };

// Makes the calling thread the main thread (0 in a browser process or in single-process mode, 7 in a
// render process) and starts the process's other threads: 1 to 6 in a browser process, 1 to 7 in
// single-process mode, 6 alone for RendererWithSchemes. Called when the framework initialises.
void startThreads(ProcessKind kind);
// Ends every thread; queued tasks are released unrun and later posts are refused.
void stopThreads();

} // namespace CefStandIn

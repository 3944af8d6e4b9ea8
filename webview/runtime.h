// The async runtime: runs tasks off the main thread on a pool of worker
// threads that grows when every worker is busy (a task may block, as the
// save dialog does) and lets idle workers go after a while.
#pragma once

#include <functional>

namespace webview::runtime {

// Starts `task` on a worker thread and returns at once. Returns false when no
// worker could be started (thread exhaustion); the task has then not run.
bool spawn(std::function<void()> task);

}  // namespace webview::runtime

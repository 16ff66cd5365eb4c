#pragma once
// The loading thread's place in the scheduler: below the checks, so that a
// reload on a small machine takes what the checks leave of the processors.

#include <functional>

namespace nv::nvs::async {

// How much nicer than the process the loading thread runs.
constexpr int loading_niceness = 10;

// Lowers the calling thread's priority by `loading_niceness` (at most to the
// lowest there is), then runs `body`. A thread whose priority cannot be
// changed runs `body` all the same: the reload is only slower to yield.
void run_below_checks(const std::function<void()>& body);

// The calling thread's nice value (for tests and logs).
int thread_niceness();

} // namespace nv::nvs::async

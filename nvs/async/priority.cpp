#include "nvs/async/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nv::nvs::async {

// A nice value rather than SCHED_IDLE: an idle-class thread gets nothing at
// all while both processors serve checks, so a steady stream of them would
// hold the new databases back for ever; at nice 10 the reload still gets a
// tenth of a contended processor. On Linux the nice value is per thread, and
// the I/O priority of a thread that has none of its own follows it, so the
// reload's reads yield to the checks' page faults too.
void run_below_checks(const std::function<void()>& body)
{
    const int now = thread_niceness();
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(now + loading_niceness, 19));
    body();
}

int thread_niceness()
{
    // -1 is also a valid nice value: errno tells a failure apart.
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return errno == 0 ? value : 0;
}

} // namespace nv::nvs::async

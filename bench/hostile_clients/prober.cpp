/*
 * Runs one check after another on a thread started by the constructor, until stop() sets stopping_
 * and joins it. The counters are atomics, while the worst latency, the pending flag and the error
 * share mutex_, so readers on other threads may query them at any time. A check either records its
 * latency through record(), counts as failed, or, when the prober stops mid-check, is recorded as
 * pending with its age so far. The connection lives in run() and is handed to each check, which
 * replaces or drops it as needed.
 */
#include "bench/hostile_clients/prober.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/syscall.h>
#include <unistd.h>

#include "bench/hostile_clients/client_io.h"

namespace hostile {

namespace {

using namespace std::chrono_literals;

// run() spaces the starts of checks by this period, but never fires several at once to catch up
// after a slow check.
constexpr auto check_period = 20ms;
const std::string probe_url = "http://www.example.com/";

} // namespace

// thread_ is the last member declared, so it starts only after options_, the counters and mutex_
// exist; declaring a member after it would let run() touch that member before it is built.
prober_t::prober_t(options_t options) : options_(std::move(options)), thread_([this] { run(); })
{
}

prober_t::~prober_t()
{
    stop();
}

void prober_t::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

clock_type::duration prober_t::worst() const
{
    const std::lock_guard lock(mutex_);
    return worst_;
}

bool prober_t::pending_at_stop() const
{
    const std::lock_guard lock(mutex_);
    return pending_at_stop_;
}

std::string prober_t::error() const
{
    const std::lock_guard lock(mutex_);
    return error_;
}

void prober_t::become_other_user()
{
    // -1 keeps this process's own identity for the checks.
    if (options_.uid == static_cast<uid_t>(-1))
        return;
    // The raw system calls change this thread's credentials only (the C
    // library's wrappers would change every thread's). The daemon takes the
    // client's user from the credentials of the connecting thread.
    if (::syscall(SYS_setresgid, -1, options_.gid, -1) != 0 || ::syscall(SYS_setresuid, -1, options_.uid, -1) != 0)
        throw std::system_error(errno, std::generic_category(), "setresuid");
}

void prober_t::record(clock_type::time_point start, bool pending)
{
    const std::lock_guard lock(mutex_);
    // The worst is the maximum over every recorded check, whether answered or still pending.
    worst_ = std::max(worst_, clock_type::now() - start);
    if (pending)
        pending_at_stop_ = true;
}

void prober_t::check_once(std::optional<unique_fd_t>& connection, std::uint32_t serial)
{
    const stop_t stop = [this] { return stopping_.load(); };
    clock_type::time_point start = clock_type::now();
    // A kept connection is reused by later checks; it is remade only when absent, after a failure
    // has reset it, or on every check in per-check mode.
    if (!connection || options_.connection_per_check) {
        try {
            connection = connect_to(options_.socket_path, stop);
        } catch (const std::system_error&) {
            // The daemon is not listening (it was ended).
            ++failed_;
            return;
        }
        // An empty result is recorded as a check still waiting, timed from before the connect.
        if (!connection) {
            record(start, true);
            return;
        }
        // With a kept connection the time runs from the write, not from the connect.
        if (!options_.connection_per_check)
            start = clock_type::now();
    }
    const io_t sent = send_all(connection->get(), url_frame(serial, probe_url), stop);
    if (sent == io_t::stopped) {
        record(start, true);
        return;
    }
    std::string buffer;
    // A send that ended neither done nor stopped skips the read and falls through to the failure
    // path.
    if (sent == io_t::done && read_frame(connection->get(), buffer, stop)) {
        record(start, false);
        ++answered_;
        // Dropped so that the next check connects again.
        if (options_.connection_per_check)
            connection.reset();
        return;
    }
    // A read cut short by stop() is a check still waiting, not a failure.
    if (stopping_) {
        record(start, true);
        return;
    }
    ++failed_;
    // Reset so that the next check reconnects.
    connection.reset();
}

void prober_t::run()
{
    try {
        become_other_user();
        std::optional<unique_fd_t> connection;
        std::uint32_t serial = 0;
        auto next = clock_type::now();
        while (!stopping_) {
            check_once(connection, ++serial);
            // After a check that took 100 ms from next = 0, next becomes max(20 ms, 100 ms) = 100
            // ms, so the following check starts at once and the one after at 120 ms.
            next = std::max(next + check_period, clock_type::now());
            // Sleeps in slices of at most 5 ms so that stop() is honoured within about that time.
            while (!stopping_ && clock_type::now() < next)
                std::this_thread::sleep_for(std::min<clock_type::duration>(next - clock_type::now(), 5ms));
        }
    } catch (const std::exception& e) {
        // Ends the thread; stop() still joins it and the figures gathered so far stay readable.
        const std::lock_guard lock(mutex_);
        error_ = e.what();
    }
}

} // namespace hostile

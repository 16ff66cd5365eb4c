// Connections that hold the daemon's memory or descriptors: a client that
// writes and never reads, connections idling after large requests, frames
// left incomplete, and one user opening connections until refused.
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <poll.h>

#include "bench/hostile_clients/scenario.h"
#include "tests/support/process.h"
#include "tests/support/process_figures.h"

namespace hostile {

namespace {

using namespace std::literals;

constexpr std::size_t mib = std::size_t{1} << 20;

// 1234567 gives "1234,567" at position 4, then "1,234,567" at position 1, and stops when at
// reaches 1.
std::string count_text(std::size_t n)
{
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// Reads whatever came on each open connection; marks those the daemon closed.
// Returns how many are closed now.
std::size_t closed_by_daemon(std::vector<unique_fd_t>& connections, std::vector<bool>& closed)
{
    // Only connections not yet closed are polled; index maps each poll slot back to its
    // connection.
    std::vector<pollfd> polls;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (!closed[i]) {
            polls.push_back({connections[i].get(), POLLIN, 0});
            index.push_back(i);
        }
    // A zero timeout never waits; a drain that reports the connection ended marks it closed.
    if (!polls.empty() && ::poll(polls.data(), polls.size(), 0) > 0)
        for (std::size_t k = 0; k < polls.size(); ++k)
            if (polls[k].revents != 0) {
                std::string ignored;
                if (!drain(polls[k].fd, ignored))
                    closed[index[k]] = true;
            }
    // Counts every closed connection, including those marked by earlier calls.
    std::size_t count = 0;
    for (const bool c : closed)
        count += c;
    return count;
}

outcome_t never_reads(context_t& context)
{
    const std::optional<unique_fd_t> fd = connect_to(context.daemon.socket_path(), context.stop);
    if (!fd)
        return {context.missing(clock_type::now()), ""};
    // Frames of one size (one serial for all), so that the bytes written tell
    // how many whole requests the daemon got.
    const std::string one = url_frame(1, "http://www.example.com/");
    std::string block;
    // 256 frames per block, so that each send offers many whole requests at once.
    for (int i = 0; i < 256; ++i)
        block += one;
    std::uint64_t written = 0;
    bool lost = false;
    const auto writing_from = clock_type::now();
    const auto writing_until = writing_from + 30s;
    while (!context.stop() && clock_type::now() < writing_until) {
        // The block is whole frames, so the offset resumes a partial send mid-frame; with frames
        // of s bytes, after 300 s + 7 bytes written the next send starts at 44 s + 7.
        const std::size_t offset = written % block.size();
        const std::optional<std::size_t> n = send_some(fd->get(), std::string_view(block).substr(offset));
        // No result means the send failed, which is reported as the daemon closing the connection.
        if (!n) {
            lost = true;
            break;
        }
        written += *n;
        // Zero bytes means the socket is full; waiting up to 20 ms for room avoids spinning.
        if (*n == 0) {
            pollfd p{fd->get(), POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
    const auto wrote_for = clock_type::now() - writing_from;
    // Integer division leaves out a frame written only in part.
    const std::uint64_t requests = written / one.size();
    // Now it reads: every whole request written should be answered, unless
    // the daemon gave up on this client (what it sent before stays readable).
    const auto start = clock_type::now();
    std::string buffer;
    std::uint64_t answers = 0;
    bool open = true;
    while (open && answers < requests && !context.stop()) {
        open = drain(fd->get(), buffer);
        // Answers grows by the whole frames cut_frames reports from the buffer.
        answers += cut_frames(buffer);
        if (open && answers < requests) {
            pollfd p{fd->get(), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }
    // Settled while the connection is still open, before it closes on return.
    context.settle();
    outcome_t outcome;
    // A failed write takes precedence; then a full set of answers; otherwise why the reading
    // ended.
    if (lost)
        outcome.answer = "closed by the daemon after " + duration_text(wrote_for) + " of writing";
    else if (answers == requests)
        outcome.answer = duration_text(clock_type::now() - start);
    else
        outcome.answer = open
                             ? context.missing(start)
                             : "closed by the daemon after " + duration_text(clock_type::now() - start) + " of reading";
    outcome.note = count_text(requests) + " requests written in " + duration_text(wrote_for) + " (" +
                   count_text(static_cast<std::size_t>(written / mib)) + " MiB), " + count_text(answers) +
                   " answers read";
    return outcome;
}

outcome_t idle_after_large_requests(context_t& context)
{
    constexpr std::size_t count = 40;
    const std::string url = "http://big.example/";
    // The URL is padded with 'a' to exactly 8 MiB.
    const std::string frame = url_frame(1, url + std::string(8 * mib - url.size(), 'a'));
    std::vector<unique_fd_t> connections;
    const auto start = clock_type::now();
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<unique_fd_t> fd = connect_to(context.daemon.socket_path(), context.stop);
        // The first failure ends the scenario; the note tells how many requests went out.
        if (!fd || send_all(fd->get(), frame, context.stop) != io_t::done)
            return {context.missing(start), count_text(i) + " of 40 requests sent"};
        connections.push_back(std::move(*fd));
    }
    std::size_t answered = 0;
    // Answers are read in connection order, and the first one missing stops the count.
    for (unique_fd_t& fd : connections) {
        std::string buffer;
        if (!read_frame(fd.get(), buffer, context.stop))
            break;
        ++answered;
    }
    outcome_t outcome;
    outcome.answer = answered == count ? duration_text(clock_type::now() - start) : context.missing(start);
    // The connections stay open and idle for 5 s, so settle measures what the daemon holds for
    // them.
    const auto idle_until = clock_type::now() + 5s;
    while (!context.stop() && clock_type::now() < idle_until)
        std::this_thread::sleep_for(20ms);
    context.settle();
    outcome.note = "time to all 40 answers; then 5 s idle";
    return outcome;
}

outcome_t incomplete_frames(context_t& context)
{
    constexpr std::size_t count = 100;
    constexpr auto watch = 15s;
    // The header announces 64 MiB; 2 MiB of it follow, the rest never does.
    std::string part = "\x00\x00\x00\x04"s;
    part += std::string(2 * mib, 'x');
    std::vector<unique_fd_t> connections;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<unique_fd_t> fd = connect_to(context.daemon.socket_path(), context.stop);
        if (!fd)
            break;
        const io_t sent = send_all(fd->get(), part, context.stop);
        // Kept even when the send did not finish, since the daemon may still hold what it
        // received.
        connections.push_back(std::move(*fd));
        if (sent != io_t::done)
            break;
    }
    const auto sent_at = clock_type::now();
    std::vector<bool> closed(connections.size(), false);
    std::size_t closed_count = 0;
    std::optional<clock_type::duration> all_closed_after;
    // Watches for up to 15 s after the last frame was begun.
    while (!context.stop() && clock_type::now() < sent_at + watch) {
        closed_count = closed_by_daemon(connections, closed);
        if (closed_count == connections.size()) {
            all_closed_after = clock_type::now() - sent_at;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    context.settle();
    outcome_t outcome;
    outcome.answer = all_closed_after ? "all closed after " + duration_text(*all_closed_after) : "-";
    outcome.note = count_text(connections.size()) + " frames begun, " + count_text(closed_count) +
                   " closed by the daemon within " + duration_text(clock_type::now() - sent_at);
    return outcome;
}

// The number after the last `word` in a holder's output; 0 if none.
std::size_t last_figure(const std::string& output, const std::string& word)
{
    // rfind takes the latest report, so "closed 3\nclosed 7\n" gives 7; std::stoul parses the
    // digits after the word.
    const std::size_t at = output.rfind(word);
    return at == std::string::npos ? 0 : std::stoul(output.substr(at + word.size()));
}

// Opens connections as this user until the target, until the daemon stops
// taking them (the backlog stays full for a second), or until descriptors run
// out. A process has no more descriptors than the daemon has, so the
// connections are held by helper processes (this program again, see
// hold_connections), one after the other.
outcome_t connections_to_the_cap(context_t& context)
{
    // With 10,000 per holder, the target takes holders of 10,000, 10,000 and 5,000.
    constexpr std::size_t target = 25'000;
    constexpr std::size_t per_holder = 10'000;
    std::vector<nv::test::child_process_t> holders;
    std::size_t opened = 0;
    std::string stopped_by = "the target of " + count_text(target);
    const auto start = clock_type::now();
    while (opened < target && !context.stop()) {
        const std::size_t count = std::min(per_holder, target - opened);
        nv::test::process_options_t options;
        // Runs this same program in its holding mode.
        options.program = "/proc/self/exe";
        options.argv = {
            options.program,
            "--hold-connections",
            context.daemon.socket_path(),
            "--count",
            std::to_string(count),
            "--hold",
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(context.deadline - clock_type::now()).count() + 1)};
        holders.push_back(nv::test::child_process_t::start(options));
        nv::test::child_process_t& holder = holders.back();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline - clock_type::now());
        // Waits for the "opened" line for the time left, at least 1 ms, so that a passed deadline
        // still gets one check.
        if (!holder.wait_for_out("\n", std::max(left, std::chrono::milliseconds(1)))) {
            stopped_by = "a holder that did not report: " + holder.err().substr(0, 200);
            break;
        }
        // A holder short of its count means the limit was reached, so no further holder is
        // started.
        const std::size_t got = last_figure(holder.out(), "opened ");
        opened += got;
        if (got < count) {
            const std::size_t by = holder.out().find(" by ");
            // From "opened 4000 by a backlog full for 1 s\n" this takes "a backlog full for 1 s".
            stopped_by = holder.out().substr(by + 4, holder.out().find('\n') - by - 4);
            break;
        }
    }
    const auto opened_after = clock_type::now() - start;
    // The 5 s hold gives the daemon time to close connections it refuses to keep.
    const auto hold_until = clock_type::now() + 5s;
    while (!context.stop() && clock_type::now() < hold_until)
        std::this_thread::sleep_for(50ms);
    std::size_t closed_count = 0;
    for (nv::test::child_process_t& holder : holders) {
        // Everything it has printed so far.
        for (std::size_t before = 0; before != holder.out().size();) {
            before = holder.out().size();
            holder.pump(std::chrono::milliseconds(0));
        }
        // Each holder's latest cumulative count, summed over holders.
        closed_count += last_figure(holder.out(), "closed ");
    }
    context.settle();
    std::string descriptors = "?";
    std::string limit = "?";
    // Figures that cannot be read stay "?".
    try {
        descriptors = count_text(nv::test::open_descriptors(context.daemon.pid()));
        limit = count_text(nv::test::descriptor_limits(context.daemon.pid()).rlim_cur);
    } catch (const std::exception&) {
    }
    std::size_t accept_lines = 0;
    const std::string output = file_text(context.daemon.output_path());
    // Each occurrence of "accept" counts, even several on one line.
    for (std::size_t at = output.find("accept"); at != std::string::npos; at = output.find("accept", at + 1))
        ++accept_lines;
    outcome_t outcome;
    outcome.answer = "opened in " + duration_text(opened_after);
    outcome.note = count_text(opened) + " connections opened (stopped by " + stopped_by + "), " +
                   count_text(closed_count) + " of them closed by the daemon; it holds " + descriptors +
                   " descriptors of " + limit + "; " + count_text(accept_lines) + " log lines on accept";
    return outcome;
}

} // namespace

int hold_connections(const std::string& path, std::size_t count, std::chrono::seconds hold)
{
    std::vector<unique_fd_t> connections;
    connections.reserve(count);
    std::string stopped_by = "the count";
    // Since when every connect has found the backlog full (none: it was not).
    clock_type::time_point full_since{};
    bool full = false;
    while (connections.size() < count) {
        std::optional<unique_fd_t> fd;
        try {
            // An empty result is treated as a connect refused by a full backlog.
            fd = try_connect(path);
        } catch (const std::system_error& e) {
            stopped_by = std::string("the holder's ") + e.what();
            break;
        }
        if (fd) {
            connections.push_back(std::move(*fd));
            // A successful connect resets the full-backlog timer.
            full = false;
            continue;
        }
        if (!full) {
            full = true;
            full_since = clock_type::now();
        } else if (clock_type::now() - full_since > 1s) {
            stopped_by = "a backlog full for 1 s";
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // This first line is what the parent waits for and parses; flushed because the output is read
    // by the parent while this process keeps running.
    std::printf("opened %zu by %s\n", connections.size(), stopped_by.c_str());
    std::fflush(stdout);
    std::vector<bool> closed(connections.size(), false);
    const auto until = clock_type::now() + hold;
    while (clock_type::now() < until) {
        std::this_thread::sleep_for(500ms);
        // Prints the cumulative count of connections the daemon has closed, every half second.
        std::printf("closed %zu\n", closed_by_daemon(connections, closed));
        std::fflush(stdout);
    }
    return 0;
}

std::vector<scenario_t> connection_scenarios()
{
    // Each bound sets the scenario's deadline; never-reads gets 150 s to cover its 30 s of writing
    // and the reading back.
    return {
        {"never-reads", "a client that writes for 30 s and never reads", 150s, prober_mode_t::same_user, nullptr,
         never_reads},
        {"idle-after-8mib", "40 idle connections after 8 MiB requests", 60s, prober_mode_t::same_user, nullptr,
         idle_after_large_requests},
        {"incomplete-frames", "100 incomplete 64 MiB frames (2 MiB sent each)", 30s, prober_mode_t::same_user, nullptr,
         incomplete_frames},
        {"connection-cap", "one user's connections up to its cap (or exhaustion)", 60s,
         prober_mode_t::other_user_per_check, nullptr, connections_to_the_cap},
    };
}

} // namespace hostile

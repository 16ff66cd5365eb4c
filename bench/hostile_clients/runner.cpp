/*
 * Runs one scenario against one daemon and turns the figures into a row, then formats all rows as
 * one table. run_scenario declares the peers, the daemon, the memory watch and the prober in that
 * order, so they are destroyed in reverse: the prober and the watch thread (whose callback refers
 * to the daemon) go before the daemon, and the peers outlive it. The scenario reaches the runner's
 * state only through the context's stop, missing and settle functions.
 */
#include "bench/hostile_clients/runner.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <sys/stat.h>

#include "bench/hostile_clients/memory_watch.h"
#include "bench/hostile_clients/prober.h"

namespace hostile {

namespace {

// 1.5 GiB of bytes prints as "> 1.5 GiB"; %.3g keeps three significant digits.
std::string limit_text(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "> %.3g GiB", static_cast<double>(bytes) / (1 << 30));
    return text;
}

// A check still waiting at the end takes precedence, as the true worst latency is at least its
// age; hence the "> ".
std::string latency_text(const prober_t& prober)
{
    std::string text;
    if (prober.pending_at_stop())
        text = "> " + duration_text(prober.worst()) + " (still awaited at the end)";
    else if (prober.answered() == 0)
        text = "none answered";
    else
        text = duration_text(prober.worst());
    if (prober.failed() != 0)
        text += ", " + std::to_string(prober.failed()) + " failed";
    if (!prober.error().empty())
        text += " (" + prober.error() + ")";
    return text;
}

} // namespace

row_t run_scenario(const scenario_t& scenario, const side_t& side, const bench_setup_t& setup)
{
    // Cells left "-" are those a failure leaves unmeasured.
    row_t row{scenario.title, side.label, "-", "-", "-", "-", ""};
    // One directory per scenario and side; mkdir fails if it already exists, which ends the run
    // with a note.
    const std::string work_dir = setup.work_dir + "/" + scenario.id + "-" + side.label;
    // Reachable by the other user, who connects to the socket inside.
    if (::mkdir(work_dir.c_str(), 0755) != 0 || ::chmod(work_dir.c_str(), 0755) != 0) {
        row.note = "cannot create " + work_dir;
        return row;
    }
    daemon_setup_t daemon_setup;
    daemon_setup.configd = setup.configd;
    daemon_setup.daemon = side.daemon;
    daemon_setup.nvs_dir = setup.nvs_dir;
    daemon_setup.descriptor_limit = setup.daemon_descriptor_limit;
    try {
        // Declared before the daemon so that what prepare returns is destroyed only after it.
        const std::shared_ptr<void> peers = scenario.prepare ? scenario.prepare(daemon_setup, work_dir) : nullptr;
        daemon_run_t daemon(daemon_setup, work_dir);
        // Declared after the daemon so that its thread, which may call kill_daemon, is joined
        // before the daemon is destroyed.
        memory_watch_t watch(daemon.pid(), setup.memory_limit, [&daemon] { daemon.kill_daemon(); });
        prober_t::options_t prober_options;
        prober_options.socket_path = daemon.socket_path();
        // Only this mode changes the prober's options; the uid may still be -1 when this process
        // cannot take another user.
        if (scenario.prober == prober_mode_t::other_user_per_check) {
            prober_options.connection_per_check = true;
            prober_options.uid = setup.other_uid;
            prober_options.gid = setup.other_gid;
        }
        prober_t prober(prober_options);

        const auto start = clock_type::now();
        context_t context{daemon, work_dir, start + scenario.bound, {}, {}, {}};
        // Any one of four conditions holds it; the interrupted flag is consulted only when a
        // pointer was given.
        context.stop = [&] {
            return clock_type::now() >= context.deadline || watch.limit_passed() || !daemon.running() ||
                   (setup.interrupted && *setup.interrupted);
        };
        context.missing = [&](clock_type::time_point since) -> std::string {
            // Tested first because a daemon ended at the limit is also no longer running.
            if (watch.limit_passed())
                return "none: the daemon was ended at " + limit_text(setup.memory_limit);
            if (!daemon.running())
                return "none: the daemon ended";
            if (clock_type::now() >= context.deadline)
                return "> " + duration_text(clock_type::now() - since);
            return "none: the connection closed";
        };
        bool settled = false;
        context.settle = [&] {
            // std::exchange makes later calls return at once, whether the scenario or the runner
            // called first.
            if (std::exchange(settled, true))
                return;
            // The held figure is taken only while the daemon lives under the limit; otherwise the
            // cell stays "-".
            if (!watch.limit_passed() && daemon.running())
                row.held = growth_text(static_cast<std::int64_t>(watch.current()) -
                                       static_cast<std::int64_t>(watch.baseline()));
            // Stopping the prober here keeps the hostile side's release out of the worst latency.
            prober.stop();
        };
        const outcome_t outcome = scenario.run(context);
        // Does nothing when the scenario has already settled.
        context.settle();
        // Stopped before reading the peak, so that no sample changes it while the row is built.
        watch.stop();
        row.peak =
            watch.limit_passed()
                ? limit_text(setup.memory_limit)
                : growth_text(static_cast<std::int64_t>(watch.peak()) - static_cast<std::int64_t>(watch.baseline()));
        row.answer = outcome.answer;
        row.latency = latency_text(prober);
        row.note = outcome.note;
        // Appended with "; " when the scenario left a note of its own.
        if (clock_type::now() >= context.deadline)
            row.note += (row.note.empty() ? "" : "; ") + std::string("stopped at its bound of ") +
                        std::to_string(scenario.bound.count()) + " s";
        daemon.stop();
    } catch (const std::exception& e) {
        row.note = std::string("benchmark error: ") + e.what();
    }
    return row;
}

std::string table_text(const std::vector<row_t>& rows)
{
    const std::vector<std::string> heads{"scenario",
                                         "daemon",
                                         "peak RSS growth",
                                         "RSS held at end",
                                         "time to the answer",
                                         "other client's worst latency",
                                         "notes"};
    auto cells = [](const row_t& r) {
        return std::vector<std::string>{r.scenario, r.side, r.peak, r.held, r.answer, r.latency, r.note};
    };
    std::vector<std::size_t> widths;
    for (const std::string& h : heads)
        widths.push_back(h.size());
    for (const row_t& r : rows) {
        const std::vector<std::string> c = cells(r);
        // The last column is not measured, so long notes do not widen the others.
        for (std::size_t i = 0; i + 1 < c.size(); ++i)
            widths[i] = std::max(widths[i], c[i].size());
    }
    auto line = [&](const std::vector<std::string>& c) {
        std::string text = "|";
        for (std::size_t i = 0; i < c.size(); ++i) {
            text += ' ' + c[i];
            // Only the last cell goes unpadded.
            if (i + 1 < c.size())
                text += std::string(widths[i] - c[i].size(), ' ');
            text += " |";
        }
        return text + '\n';
    };
    std::string text = line(heads);
    std::vector<std::string> rule;
    for (std::size_t i = 0; i < heads.size(); ++i)
        rule.push_back(std::string(i + 1 < heads.size() ? widths[i] : 3, '-'));
    text += line(rule);
    std::string previous;
    for (const row_t& r : rows) {
        std::vector<std::string> c = cells(r);
        // The scenario is named once for its rows.
        if (c[0] == previous)
            c[0] = std::string();
        else
            previous = c[0];
        text += line(c);
    }
    return text;
}

} // namespace hostile

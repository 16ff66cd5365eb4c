// The scenarios of the hostile-client benchmark: each is something one local
// user can do to the daemon through its client socket (or a peer daemon can do
// by not answering), run against a daemon started for it alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/hostile_clients/client_io.h"
#include "bench/hostile_clients/daemon_run.h"

namespace hostile {

// What a scenario has while it runs.
struct context_t {
    daemon_run_t& daemon;
    std::string work_dir;
    clock_type::time_point deadline;
    // Holds once the bound has passed or the daemon was ended (memory limit).
    stop_t stop;
    // Why an awaited answer did not come: "> 12.0 s" when the bound passed,
    // else what ended the connection.
    std::function<std::string(clock_type::time_point since)> missing;
    // Takes the figures of the moment (the memory held, the other client's
    // worst latency) while the hostile side still holds what it took: a
    // scenario calls it before it lets its connections go, or the runner does
    // once the scenario has returned. Later calls do nothing.
    std::function<void()> settle;
};

// The scenario's own figures; memory and the other client's latency are
// measured around it.
struct outcome_t {
    // Time to the answer (or what takes its place in this scenario).
    std::string answer = "-";
    std::string note;
};

enum class prober_mode_t {
    // One connection of the benchmark's own user for every check.
    same_user,
    // A new connection for every check, as another user when this process may
    // connect as one.
    other_user_per_check,
};

struct scenario_t {
    std::string id;
    std::string title;
    std::chrono::seconds bound;
    prober_mode_t prober = prober_mode_t::same_user;
    // Adjusts the daemon's setup before it starts; what it returns (a CloudD
    // stand-in, ...) lives until the daemon has been stopped.
    std::function<std::shared_ptr<void>(daemon_setup_t& setup, const std::string& work_dir)> prepare;
    std::function<outcome_t(context_t&)> run;
};

// Every scenario, in the order they run. The databases given to the daemon
// hold hostile_database_source() as well as the examples.
std::vector<scenario_t> memory_scenarios();
std::vector<scenario_t> connection_scenarios();
std::vector<scenario_t> peer_scenarios();

// The helper process of the connection-cap scenario: opens up to `count`
// connections to the socket (fewer when the backlog stays full for a second or
// descriptors run out), prints "opened N by REASON", then "closed M" (those
// the daemon has closed) every half second until `hold` has passed.
int hold_connections(const std::string& path, std::size_t count, std::chrono::seconds hold);

// A database with a host/path with parameter conditions and an IPv6 network,
// so that the parameter and address scenarios reach the per-check key context.
const char* hostile_database_source();

// One request sent on a connection of its own, and its answer.
struct asked_t {
    // The time from the first byte written to the answer, or why none came.
    std::string time;
    // The answer's error code when it is not EC_OK.
    std::string note;
    // Still open.
    std::optional<unique_fd_t> connection;
};
asked_t ask(context_t& context, const std::string& frame);

} // namespace hostile

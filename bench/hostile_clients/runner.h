// Runs each scenario against each daemon under test, one fresh daemon per
// scenario and side, with the memory watchdog and the other client around it,
// and gathers one row of figures per run.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "bench/hostile_clients/scenario.h"

namespace hostile {

// A daemon executable under a label ("before", "after").
struct side_t {
    std::string label;
    std::string daemon;
};

struct bench_setup_t {
    std::string configd;
    std::string nvs_dir;
    std::string work_dir;
    rlimit daemon_descriptor_limit{};
    // The other client's identity for the scenarios that need another user;
    // -1 when this process cannot take one.
    uid_t other_uid = static_cast<uid_t>(-1);
    gid_t other_gid = static_cast<gid_t>(-1);
    // The daemon is ended past this resident size.
    std::uint64_t memory_limit = std::uint64_t{4} << 30;
    // Set from a signal handler: end the scenario in progress and run no more.
    const volatile std::sig_atomic_t* interrupted = nullptr;
};

struct row_t {
    std::string scenario;
    std::string side;
    std::string peak;
    std::string held;
    std::string answer;
    std::string latency;
    std::string note;
};

row_t run_scenario(const scenario_t& scenario, const side_t& side, const bench_setup_t& setup);

// The rows as one Markdown table.
std::string table_text(const std::vector<row_t>& rows);

} // namespace hostile

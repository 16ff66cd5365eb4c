// Checks per second of the database lookup over real lists and real URLs:
// every ".nvs" file of NORVA_BENCH_NVS_DIR (e.g. made by "nvs-tool import"
// from the UT1 lists) is loaded as the engine loads a directory, into a
// snapshot, and each line of NORVA_BENCH_URLS is checked against every
// category through it.
//  - BM_RealListsCheck: parsing and lookup, as the daemon does both for each
//    request (parsing on the main thread, lookup on the worker);
//  - BM_RealListsLookup: lookup only, on URLs parsed beforehand: the worker
//    thread's part.
// Every check goes through the snapshot, with its key filter and walk plan;
// the cases named "unfiltered" and "filtered_map_walk" measured walks that
// no longer exist and now run that one path too, under their old names, so
// that runs of older builds line up with this one's. Lookup-only cases also
// count heap allocations per check (expected: none; the report and the
// context live on the stack here).
// bench/compare-squidguard runs it; without the two variables it only says so.
#include "bench/support/allocation_counter.h"
#include "nvs/async/reload.h"
#include "nvs/file.h"
#include "nvs/log.h"
#include "nvs/lookup/snapshot.h"
#include "nvs/url/url.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace nvs = nv::nvs;

struct real_set_t {
    std::unique_ptr<const nvs::snapshot_t> snapshot;
    std::vector<std::string> urls;
    std::vector<std::unique_ptr<const nvs::url_t>> parsed;
    std::size_t blocked = 0; // URLs with at least one category, counted once
    std::string missing;
};

const real_set_t& real_set()
{
    static const real_set_t set = [] {
        real_set_t s;
        const char* dir = std::getenv("NORVA_BENCH_NVS_DIR");
        const char* urls = std::getenv("NORVA_BENCH_URLS");
        if (!dir || !urls) {
            s.missing = "set NORVA_BENCH_NVS_DIR and NORVA_BENCH_URLS";
            return s;
        }
        nvs::log_t::instance().set_threshold(nvs::log_t::error);
        s.snapshot = std::make_unique<const nvs::snapshot_t>(nvs::async::load_databases(dir));
        std::ifstream in(urls);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                s.urls.push_back(line);
        if (s.snapshot->files().empty() || s.urls.empty())
            s.missing = "no databases or no URLs";
        for (const auto& text : s.urls) {
            s.parsed.push_back(std::make_unique<const nvs::url_t>(text));
            s.blocked += s.snapshot->check(*s.parsed.back(), 0xFFFFFFFFu).categories != 0;
        }
        return s;
    }();
    return set;
}

void report(benchmark::State& state, const real_set_t& set)
{
    state.SetItemsProcessed(state.iterations());
    state.counters["urls"] = double(set.urls.size());
    state.counters["blocked"] = double(set.blocked);
}

// The flag named the walk of an older build; one path is left.
void BM_RealListsCheck(benchmark::State& state, bool /*filtered*/)
{
    const auto& set = real_set();
    if (!set.missing.empty()) {
        state.SkipWithError(set.missing.c_str());
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const nvs::url_t url(set.urls[i]);
        benchmark::DoNotOptimize(set.snapshot->check(url, 0xFFFFFFFFu));
        if (++i == set.urls.size())
            i = 0;
    }
    report(state, set);
}

void BM_RealListsLookup(benchmark::State& state, bool /*filtered*/, bool /*planned*/ = true)
{
    const auto& set = real_set();
    if (!set.missing.empty()) {
        state.SkipWithError(set.missing.c_str());
        return;
    }
    std::size_t i = 0;
    const std::uint64_t allocations_before = nv::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.snapshot->check(*set.parsed[i], 0xFFFFFFFFu));
        if (++i == set.urls.size())
            i = 0;
    }
    // Legal URLs of piracy notices are strings of their own; the UT1 lists have none.
    state.counters["allocs_per_check"] = double(nv::bench::allocation_count() - allocations_before) /
                                         double(std::max<std::int64_t>(state.iterations(), 1));
    report(state, set);
}

// The first case is what compare-squidguard prints as the daemon's in-process figure.
BENCHMARK_CAPTURE(BM_RealListsCheck, filtered, true)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_RealListsCheck, unfiltered, false)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_RealListsLookup, filtered, true)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_RealListsLookup, unfiltered, false)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_RealListsLookup, filtered_map_walk, true, false)->MinTime(3.0);

} // namespace

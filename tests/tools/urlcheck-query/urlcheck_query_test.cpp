// urlcheck-query run as a process against the real daemon: verdict lines and
// JSON lines in input order, URLs from standard input, exit statuses.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/running_daemon.h"

namespace nv::test {
namespace {

const char* const gamble_source = "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\n";
const char* const piracy_source =
    "name piracy\ndate 2026-01-15 12:00:00\nurl films.example\nnotice https://store.example/films\n";
const char* const black_list_source = "name black_list\ndate 2026-01-15 12:00:00\nurl casino.example\n";

process_result_t run_query(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt)
{
    process_options_t options;
    options.program = bin_path("urlcheck-query");
    options.argv = {options.program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_data = std::move(input);
    return run_process(options);
}

class UrlcheckQuery : public ::testing::Test {
protected:
    UrlcheckQuery()
        : daemon(running_daemon_t::databases_t{
              {"gamble.nvs", gamble_source}, {"piracy.nvs", piracy_source}, {"black_list.nvs", black_list_source}})
    {
    }
    void SetUp() override { ASSERT_TRUE(daemon.start()); }

    running_daemon_t daemon;
};

TEST_F(UrlcheckQuery, PrintsOneVerdictPerUrlInInputOrder)
{
    const process_result_t result = run_query({"--socket", daemon.socket_path(), "http://casino.example/",
                                               "http://films.example/x", "http://other.example/"});
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "http://casino.example/ - Gambling, Black list\n"
                          "http://films.example/x - Copyright owner's notice; legal URL: https://store.example/films\n"
                          "http://other.example/ - None\n");
}

TEST_F(UrlcheckQuery, JsonLinesFromStandardInputWithCategoriesAsked)
{
    const process_result_t result =
        run_query({"--socket", daemon.socket_path(), "--json", "--category", "black_list", "--category", "13"},
                  "http://casino.example/\n\n  http://films.example/x  \nhttp://q.example/\"x\n");
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"url\":\"http://casino.example/\",\"error\":0,\"categories\":[20]}\n"
                          "{\"url\":\"http://films.example/x\",\"error\":0,\"categories\":[13],"
                          "\"legal_url\":\"https://store.example/films\"}\n"
                          "{\"url\":\"http://q.example/\\\"x\",\"error\":0,\"categories\":[]}\n");
}

TEST_F(UrlcheckQuery, AnswersWithAnErrorCodeStillExitZero)
{
    running_daemon_t empty;
    ASSERT_TRUE(empty.start());
    process_result_t result = run_query({"--socket", empty.socket_path(), "http://casino.example/"});
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "http://casino.example/ - Error: No web resource databases\n");
    result = run_query({"--socket", empty.socket_path(), "--json", "http://casino.example/"});
    EXPECT_EQ(result.out, "{\"url\":\"http://casino.example/\",\"error\":112,\"categories\":[]}\n");
}

TEST_F(UrlcheckQuery, FailuresExitNonZeroWithAMessage)
{
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::vector<row_t> rows{
        {"no daemon",
         {"--socket", daemon.dir() / "nothing.sock", "http://a.example/"},
         1,
         "cannot connect to the daemon"},
        {"unknown category",
         {"--socket", daemon.socket_path(), "--category", "nonsense", "http://a.example/"},
         1,
         "unknown category \"nonsense\""},
        {"unknown option", {"--nonsense"}, 2, "see --help"},
        // An invalid address makes the daemon close the connection.
        {"connection closed",
         {"--socket", daemon.socket_path(), "--address", "not-an-address", "http://a.example/"},
         1,
         "closed the connection"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        const process_result_t result = run_query(row.args);
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, row.status);
        EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(UrlcheckQuery, BenchReportsThroughputLatencyAndErrors)
{
    const process_result_t result =
        run_query({"--socket", daemon.socket_path(), "--bench", "--connections", "2", "--depth", "4", "--count", "400",
                   "http://casino.example/", "http://other.example/"});
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("checks: 400 in "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("errors: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("latency: p50 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(", p99.9 "), std::string::npos) << result.out;
}

// A rate far above what one request in flight allows: all checks are due at
// once and go out one by one. Timed from its write, each latency is one round
// trip, and as the run is their sum the median is at most 1/100 of it; timed
// from when it was due, it would be about half the run. The lag behind
// schedule, reported apart, adds up the round trips before each check.
// (Few checks: the daemon's Debug log of each fills a pipe this test drains
// only once urlcheck-query has ended.)
TEST_F(UrlcheckQuery, BenchLatencyRunsFromTheWriteAndLagIsReportedApart)
{
    const process_result_t result =
        run_query({"--socket", daemon.socket_path(), "--bench", "--connections", "1", "--depth", "1", "--count", "200",
                   "--rate", "1000000", "http://casino.example/", "http://other.example/"});
    ASSERT_TRUE(result.exited) << describe(result);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    double seconds = 0, p50 = 0, p99 = 0, lag_p99 = 0, lag_max = 0;
    const auto at = [&](const char* text) {
        const auto found = result.out.find(text);
        return found == std::string::npos ? "" : result.out.c_str() + found;
    };
    ASSERT_EQ(std::sscanf(at("checks: 200 in "), "checks: 200 in %lf s", &seconds), 1) << result.out;
    ASSERT_EQ(std::sscanf(at("latency: "), "latency: p50 %lf ms, p99 %lf ms", &p50, &p99), 2) << result.out;
    ASSERT_EQ(std::sscanf(at("behind schedule: "), "behind schedule: p99 %lf ms, max %lf ms", &lag_p99, &lag_max), 2)
        << result.out;
    EXPECT_LT(p50, seconds * 1000 / 20) << result.out;
    EXPECT_GT(lag_max, 20 * p50) << result.out;
}

} // namespace
} // namespace nv::test

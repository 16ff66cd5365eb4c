/*
 * Checks the process-wide log: it starts at the debug threshold, and its default handler prints
 * "[LEVEL]: text" lines to standard output and nothing to standard error. It drops writes below
 * the threshold. A handler set by set_handler receives the level and text of each write that
 * passes, a null handler drops them, and set_default_handler brings standard output back. Each
 * case returns a code from the child and then compares the child's captured output.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nvs/log.h"
#include "tests/support/process.h"

namespace nv::nvs {
namespace {

// The instance is process-wide: each case runs in a child to start from the defaults.
TEST(NvsLog, DefaultHandlerPrintsToStandardOutputFromThresholdUp)
{
    // The lambda's result is the child's exit status, so each nonzero return marks the in-child
    // check that failed.
    const auto result = test::run_function([] {
        auto& log = log_t::instance();
        if (log.threshold() != log_t::debug)
            return 1;
        log.write(log_t::debug, "d");
        log.write(log_t::warning, "w");
        log.write(log_t::error, "e");
        // From here on, a debug write such as "hidden" must be absent from the expected output.
        log.set_threshold(log_t::warning);
        log.write(log_t::debug, "hidden");
        // The free function goes through the same instance, since "w2" obeys the warning threshold
        // just set.
        nvs::log(log_t::warning, "w2");
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exit_status == 0) << test::describe(result);
    EXPECT_EQ(result.out, "[DEBUG]: d\n[WARNING]: w\n[ERROR]: e\n[WARNING]: w2\n");
    EXPECT_EQ(result.err, "");
}

TEST(NvsLog, ReplacedHandlerGetsLevelAndTextThenDefaultComesBack)
{
    const auto result = test::run_function([] {
        auto& log = log_t::instance();
        std::vector<std::pair<log_t::level_t, std::string>> seen;
        log.set_handler([&](log_t::level_t level, std::string_view text) { seen.emplace_back(level, text); });
        log.set_threshold(log_t::error);
        log.write(log_t::warning, "dropped");
        log.write(log_t::error, "kept");
        if (seen.size() != 1 || seen[0].first != log_t::error || seen[0].second != "kept")
            return 1;
        // With a null handler, "nowhere" reaches neither seen nor standard output.
        log.set_handler(nullptr);
        log.write(log_t::error, "nowhere");
        log.set_default_handler();
        log.write(log_t::error, "back");
        // Returns 2 if the restored default handler still fed the captured vector instead of
        // standard output.
        return seen.size() == 1 ? 0 : 2;
    });
    ASSERT_TRUE(result.exited) << test::describe(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "[ERROR]: back\n");
}

} // namespace
} // namespace nv::nvs

// The cloud's time limit against the real daemon: a CloudD that accepts and
// never answers, a ConfigD that never says where CloudD listens, and a CloudD
// that answers one check too late; each check is answered once, from the
// databases, within the limit and a second. Stopping does not wait for checks
// that are still with the cloud.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/cloudd_stand_in.h"
#include "tests/support/running_daemon.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

using clock_type = std::chrono::steady_clock;
using tag_t = UrlCheck2ConfigdMessage;
using action_t = cloudd_stand_in_t::action_t;

// The databases say Gambling, CloudD says Chats: every answer tells where it came from.
const char* const gamble_source = "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\n";
const std::vector<int> from_databases{UC_GAMBLING};
const std::vector<int> from_cloud{UC_CHATS};
// The daemon's limit, and what a loaded machine may add to it.
constexpr double limit_seconds = 3.0;

std::vector<int> categories_of(const uc::UrlResult& result)
{
    return {result.categories().begin(), result.categories().end()};
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

class CloudTimeLimit : public ::testing::Test {
protected:
    CloudTimeLimit()
        : daemon(running_daemon_t::databases_t{{"gamble.nvs", gamble_source}}), cloudd(daemon.dir() / "cloudd.sock")
    {
        daemon.config.set_use_cloud(true);
        cloudd.set_default_rule({action_t::answer, {UC_CHATS}});
    }

    void SetUp() override
    {
        ASSERT_TRUE(daemon.start());
        client = daemon.connect();
    }

    void answer_socket_request(const std::string& path)
    {
        ASSERT_TRUE(daemon.configd().next(tag_t::GET_CLOUDD_REQUEST));
        Configd2UrlCheckMessage answer;
        answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
        answer.set_socket_path(path);
        daemon.configd().send(answer);
    }

    // Reads `count` answers; each must come from the databases, once, within
    // the limit and a second (of a machine `time_scale()` times slower) of
    // `sent`. Returns the slowest time.
    double expect_database_answers(std::set<std::uint32_t> serials, clock_type::time_point sent, double at_least)
    {
        double slowest = 0;
        while (!serials.empty()) {
            const auto answer = read_answer(client.get(), scaled(10s));
            if (!answer) {
                ADD_FAILURE() << serials.size() << " checks unanswered";
                break;
            }
            const double took = seconds_since(sent);
            slowest = std::max(slowest, took);
            EXPECT_EQ(serials.erase(answer->serial()), 1u) << "serial " << answer->serial() << " answered twice";
            EXPECT_EQ(answer->url_result().error(), EC_OK);
            EXPECT_EQ(categories_of(answer->url_result()), from_databases);
            EXPECT_GE(took, at_least);
            EXPECT_LE(took, limit_seconds + time_scale()) << "serial " << answer->serial();
        }
        return slowest;
    }

    running_daemon_t daemon;
    cloudd_stand_in_t cloudd;
    unique_fd_t client;
};

TEST_F(CloudTimeLimit, CloudDThatNeverAnswersHoldsChecksNoLongerThanTheLimit)
{
    cloudd.set_default_rule({action_t::never, {}});
    const auto sent = clock_type::now();
    for (std::uint32_t serial = 1; serial <= 3; ++serial)
        write_message(client.get(), url_request(serial, "http://casino.example/" + std::to_string(serial)));
    answer_socket_request(cloudd.path());
    const double slowest = expect_database_answers({1, 2, 3}, sent, limit_seconds);
    std::printf("CloudD never answers: 3 checks answered from the databases after at most %.3f s\n", slowest);
    EXPECT_FALSE(read_answer(client.get(), 1000ms)) << "a fourth answer";
    for (int serial = 1; serial <= 3; ++serial)
        EXPECT_EQ(daemon.log_count("Check URL: http://casino.example/" + std::to_string(serial) + " - "), 1);
    EXPECT_EQ(daemon.log_count(" - Gambling (nvs)\n"), 3);
    // Silent all along: the connection is dropped with a Warning...
    EXPECT_TRUE(daemon.wait_for_log(": Network operation timed out\n"));
    ASSERT_TRUE(cloudd.wait_for_close(1, scaled(5s)));

    // ...and the next check connects afresh, to a CloudD that answers again.
    cloudd.set_default_rule({action_t::answer, {UC_CHATS}});
    write_message(client.get(), url_request(4, "http://casino.example/4"));
    answer_socket_request(cloudd.path());
    const auto answer = read_answer(client.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(categories_of(answer->url_result()), from_cloud);
    EXPECT_EQ(cloudd.connections().size(), 2u);
}

TEST_F(CloudTimeLimit, ConfigDThatNeverNamesCloudDHoldsChecksNoLongerThanTheLimit)
{
    const auto sent = clock_type::now();
    write_message(client.get(), url_request(1, "http://casino.example/1"));
    write_message(client.get(), url_request(2, "http://casino.example/2"));
    ASSERT_TRUE(daemon.configd().next(tag_t::GET_CLOUDD_REQUEST));
    const double slowest = expect_database_answers({1, 2}, sent, limit_seconds);
    std::printf("ConfigD never names CloudD: 2 checks answered from the databases after at most %.3f s\n", slowest);
    EXPECT_TRUE(daemon.wait_for_log("Warning: CloudD: No socket path from ConfigD within 3 s"));

    // ConfigD still owes its answer: later checks do not wait for it, and it
    // is not asked again.
    const auto next_sent = clock_type::now();
    write_message(client.get(), url_request(3, "http://casino.example/3"));
    const double next = expect_database_answers({3}, next_sent, 0);
    std::printf("ConfigD still silent: the next check answered from the databases after %.3f s\n", next);
    EXPECT_LT(next, 1.0 * time_scale());
    EXPECT_EQ(daemon.configd().count(tag_t::GET_CLOUDD_REQUEST, 500ms), 0);

    // Its late answer still connects, and the cloud answers from then on.
    Configd2UrlCheckMessage answer;
    answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
    answer.set_socket_path(cloudd.path());
    daemon.configd().send(answer);
    const auto limit = clock_type::now() + scaled(5s);
    while (cloudd.connections().empty() && clock_type::now() < limit)
        daemon.process().pump(20ms);
    ASSERT_EQ(cloudd.connections().size(), 1u);
    const auto result = ask(client.get(), 4, "http://casino.example/4");
    ASSERT_TRUE(result);
    EXPECT_EQ(categories_of(*result), from_cloud);
    EXPECT_EQ(cloudd.connections().size(), 1u);
}

TEST_F(CloudTimeLimit, LateAnswerIsDroppedAndNeverReachesTheClient)
{
    // CloudD answers the quick check at once (so it is alive and the
    // connection stays) and the slow one 1.5 s after the limit.
    cloudd.set_rule("http://casino.example/slow", {action_t::answer, {UC_CHATS}, EC_OK, 4500ms});
    const auto sent = clock_type::now();
    write_message(client.get(), url_request(1, "http://casino.example/slow"));
    write_message(client.get(), url_request(2, "http://casino.example/quick"));
    answer_socket_request(cloudd.path());

    const auto quick = read_answer(client.get());
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->serial(), 2u);
    EXPECT_EQ(categories_of(quick->url_result()), from_cloud);
    const double slow = expect_database_answers({1}, sent, limit_seconds);
    std::printf("one answer 1.5 s beyond the limit: that check answered from the databases after %.3f s\n", slow);

    EXPECT_TRUE(daemon.wait_for_log(": Late answer to request 0 dropped\n", 10s));
    EXPECT_FALSE(read_answer(client.get(), 1000ms)) << "a second answer";
    EXPECT_EQ(daemon.log_count("Check URL: http://casino.example/slow - "), 1);
    EXPECT_EQ(daemon.log_count(": No answer to request 0 within 3 s\n"), 1);
    // Kept: one connection all along, no Warning; on a slow run the idle
    // watchdog may have closed it since, 10 s after the last check left (the
    // one past its limit, 3 s after the connection opened).
    ASSERT_EQ(cloudd.connections().size(), 1u);
    const auto connection = cloudd.connections()[0];
    if (connection.closed) {
        EXPECT_GE(*connection.closed - connection.opened, 12900ms);
    }
    EXPECT_EQ(daemon.warning_count(), 0);
}

TEST_F(CloudTimeLimit, StoppingDoesNotWaitForChecksWithTheCloud)
{
    struct row_t {
        const char* name;
        // Whether ConfigD names CloudD (which then never answers) or never answers itself.
        bool configd_answers;
    };
    for (const row_t row : {row_t{"checks waiting for CloudD", true}, row_t{"checks waiting for ConfigD", false}}) {
        SCOPED_TRACE(row.name);
        running_daemon_t stopping(running_daemon_t::databases_t{{"gamble.nvs", gamble_source}});
        stopping.config.set_use_cloud(true);
        cloudd_stand_in_t silent(stopping.dir() / "cloudd.sock");
        silent.set_default_rule({action_t::never, {}});
        ASSERT_TRUE(stopping.start());
        const unique_fd_t waiting = stopping.connect();
        for (std::uint32_t serial = 1; serial <= 3; ++serial)
            write_message(waiting.get(), url_request(serial, "http://casino.example/" + std::to_string(serial)));
        ASSERT_TRUE(stopping.configd().next(tag_t::GET_CLOUDD_REQUEST));
        if (row.configd_answers) {
            Configd2UrlCheckMessage answer;
            answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
            answer.set_socket_path(silent.path());
            stopping.configd().send(answer);
            ASSERT_TRUE(silent.wait_for_requests(3));
        }

        const auto signalled = clock_type::now();
        stopping.process().send_signal(SIGTERM);
        const process_result_t result = stopping.configd().wait();
        const double took = seconds_since(signalled);
        std::printf("%s: SIGTERM to exit %.3f s\n", row.name, took);
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, 107) << result.err;
        // Well inside the limit: nothing waited for the cloud.
        EXPECT_LT(took, limit_seconds - 1.0) << result.err;
        // Each check ends once, cancelled with the daemon (and only once:
        // every verdict has one line).
        for (int serial = 1; serial <= 3; ++serial) {
            const std::string line =
                "Check URL: http://casino.example/" + std::to_string(serial) + " - Error: Operation canceled (nvs)\n";
            std::size_t count = 0;
            for (std::size_t at = result.err.find(line); at != std::string::npos; at = result.err.find(line, at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << line << "\n" << result.err;
        }
        std::size_t verdicts = 0;
        for (std::size_t at = result.err.find("Check URL: "); at != std::string::npos;
             at = result.err.find("Check URL: ", at + 1))
            ++verdicts;
        EXPECT_EQ(verdicts, 3u);
    }
}

} // namespace
} // namespace nv::test

// A request beyond the bounds on addresses or parameters is answered with
// EC_INVALID_ARGUMENT and a Warning, over a real socket pair, and the session
// goes on serving its client.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "common/error.h"
#include "common/log.h"
#include "ipc/client_count.h"
#include "ipc/client_limits.h"
#include "ipc/client_tie.h"
#include "ipc/request_url.h"
#include "ipc/url_check_context.h"
#include "proto/urlcheck_client_ipc.pb.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_application.h"
#include "tests/support/frames.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

// Answers every check it is given with black list, and counts them.
class counting_checker_t final : public uc::url_checker_t {
public:
    // The answers are posted to this loop instead of being given inline, so they arrive later from
    // the event loop.
    explicit counting_checker_t(boost::asio::io_context& loop) : loop_(loop) {}

    void check(uc::url_check_context_t&& context) override
    {
        // The count lets the test show that requests out of bounds never reach the checker.
        ++checks;
        boost::asio::post(loop_, [callback = std::move(context.callback)] {
            // Bit 29 is a black list match, so the request that is checked gets one category back.
            callback(nvs::report_t{1u << 29, ""}, {});
        });
    }

    int checks = 0;

private:
    boost::asio::io_context& loop_;
};

uc::ClientMessage request(std::uint32_t serial)
{
    uc::ClientMessage m;
    m.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    m.set_serial(serial);
    m.set_raw_url("http://h.example/");
    return m;
}

TEST(ClientTieRefusal, RequestsBeyondTheBoundsAreAnsweredWithAnErrorAndTheSessionGoesOn)
{
    fake_application_t app;
    counting_checker_t checker(app.event_loop());
    app.checker = &checker;
    const int previous_level = log_level();
    // Debug level, so every Warning reaches the captured log.
    set_level(log_debug);
    auto log = std::make_shared<captured_log_t>();
    install_log(log);
    int sessions = 0;
    // The signal delivers +1 when a session opens and -1 when it closes, so sessions holds the
    // number still open.
    boost::signals2::scoped_connection counting = uc::client_count_signal().connect([&](int d) { sessions += d; });

    auto [client, theirs] = socket_pair();
    auto socket = std::make_shared<cf_basic_ipc_link_t::socket_t>(app.event_loop());
    socket->assign(boost::asio::local::stream_protocol(), theirs.release());
    uc::client_limits_t limits;
    // Only the bound on unsent output is changed here; the other limits keep their default values.
    limits.max_unsent_output = 1u << 20;
    // The result is not kept. The test sees the session only through the count signal and the
    // socket.
    uc::client_tie_t::create(app, std::move(socket), limits);

    uc::ClientMessage addresses = request(1);
    // Using <= adds one address past the bound, giving 1025 against 1024 in the Warning.
    for (std::size_t i = 0; i <= uc::max_request_addresses; ++i)
        addresses.mutable_addresses()->add_ip()->set_address("::1");
    uc::ClientMessage parameters = request(2);
    // max_request_parameters ampersands followed by "a" split into one parameter more than the
    // bound, which is 65537.
    parameters.set_raw_url("http://h.example/?" + std::string(uc::max_request_parameters, '&') + "a");
    uc::ClientMessage decoded = request(3);
    // The same overflow, this time in the decoded form with the raw URL cleared.
    decoded.clear_raw_url();
    decoded.mutable_decoded_url()->set_path("/");
    for (std::size_t i = 0; i <= uc::max_request_parameters; ++i)
        decoded.mutable_decoded_url()->add_parameters()->set_name("a");
    // The client writes and reads on a thread of its own while the event loop runs here.
    std::vector<uc::ServerMessage> answers;
    std::string failure;
    std::atomic<bool> finished = false;
    std::thread client_thread([&, fd = client.get()] {
        try {
            // The three requests out of bounds and then a valid one are all written before any
            // answer is read.
            for (const auto* m : {&addresses, &parameters, &decoded})
                write_message(fd, *m);
            write_message(fd, request(4));
            for (int i = 0; i < 4; ++i) {
                const auto answer = read_message<uc::ServerMessage>(fd, scaled(30s));
                if (!answer)
                    throw std::runtime_error("answer " + std::to_string(i) + " missing");
                answers.push_back(*answer);
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // This is set even after a failure, so the event loop below can stop.
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
    // The event loop runs on this thread, and an exception thrown by a handler is rethrown here.
    while (!finished && std::chrono::steady_clock::now() < deadline)
        if (const std::exception_ptr e = app.run_for(10ms))
            std::rethrow_exception(e);
    client_thread.join();
    EXPECT_EQ(failure, "");
    ASSERT_EQ(answers.size(), 4u);
    for (std::uint32_t serial = 1; serial <= 3; ++serial) {
        SCOPED_TRACE(serial);
        // The answers come back in request order, so index serial - 1 holds that serial's answer.
        EXPECT_EQ(answers[serial - 1].serial(), serial);
        EXPECT_EQ(answers[serial - 1].url_result().error(), EC_INVALID_ARGUMENT);
        EXPECT_EQ(answers[serial - 1].url_result().categories_size(), 0);
    }
    // The request after them is checked on the same connection.
    EXPECT_EQ(answers[3].serial(), 4u);
    EXPECT_EQ(answers[3].url_result().error(), EC_OK);
    EXPECT_EQ(answers[3].url_result().categories_size(), 1);
    // Only serial 4 reached the checker.
    EXPECT_EQ(checker.checks, 1);
    // The refusals did not close the session.
    EXPECT_EQ(sessions, 1);

    const auto warnings = log->lines_with("Invalid argument");
    ASSERT_EQ(warnings.size(), 3u);
    for (const std::string& line : warnings)
        EXPECT_TRUE(line.starts_with("Warning: Client 0x")) << line;
    EXPECT_NE(warnings[0].find("CHECK_URL_REQUEST: 1025 addresses, at most 1024"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("CHECK_URL_REQUEST: 65537 parameters, at most 65536"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("CHECK_URL_REQUEST: 65537 parameters, at most 65536"), std::string::npos) << warnings[2];

    // Closing the client end lets the session see the end of the stream and send the count back to
    // 0. The earlier deadline still applies.
    client.reset();
    while (sessions != 0 && std::chrono::steady_clock::now() < deadline)
        if (const std::exception_ptr e = app.run_for(10ms))
            std::rethrow_exception(e);
    EXPECT_EQ(sessions, 0);
    set_level(previous_level);
}

} // namespace
} // namespace nv::test

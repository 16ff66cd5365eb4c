// The CloudD connection against a test playing CloudD on a real socket:
// serials, answers matched and cut to the mask, unknown serials ignored, bad
// answers closing the connection, pending checks failed when it goes, and the
// time limit of a check: CloudD silent, slow with one check, or not reading.
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "check/cloudd_connection.h"
#include "common/error.h"
#include "nvs/url/url.h"
#include "proto/cloudd_client_ipc.pb.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_application.h"
#include "tests/support/frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

using clock_type = std::chrono::steady_clock;

// The `serial` field holds the tag the test passed to check(), not the serial used on the wire.
struct outcome_t {
    std::uint32_t serial;
    nvs::report_t report;
    boost::system::error_code error;
    // The default initializer runs when the callback pushes the outcome, so `when` records the
    // time of delivery.
    clock_type::time_point when = clock_type::now();
};

class CloudDConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = dir / "cloudd.sock";
        ::unlink(path.c_str());
        listener = unique_fd_t(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the buffer, so the zero-initialized address keeps its
        // terminating NUL.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        // The connection is made before accept: the kernel completes it from the listen backlog,
        // and accept then hands over the test's CloudD end.
        connection = uc::cloudd_connection_t::connect(application, path);
        peer = unique_fd_t(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(peer.get(), 0);
        // Replacing a scoped_connection disconnects the previous slot, so repeated SetUp calls
        // leave only one counter hooked up.
        closed_slot = connection->closed.connect([this] { ++closed; });
    }

    // Sends a check of the URL; its outcome lands in `outcomes` tagged with `tag`.
    void check(const std::string& url, nvs::category_set_t mask, std::uint32_t tag)
    {
        connection->check(nvs::url_t(url), mask,
                          [this, tag](const nvs::report_t& report, const boost::system::error_code& error) {
                              outcomes.push_back({tag, report, error});
                          });
    }

    // Runs the event loop until the condition holds or the (stretched) limit passes.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        // The limit is stretched by `scaled`, and the loop runs in 20 ms slices so the condition
        // is checked often.
        const auto deadline = clock_type::now() + scaled(limit);
        while (!done()) {
            if (clock_type::now() >= deadline)
                return false;
            application.run_for(20ms);
        }
        return true;
    }

    // What the daemon sent, as CloudD reads it.
    cl::ClientMessage next_request()
    {
        // Lets the daemon's event loop get the request onto the socket before it is read from the
        // peer.
        application.run_for(50ms);
        std::optional<cl::ClientMessage> request = read_message<cl::ClientMessage>(peer.get());
        if (!request)
            throw std::runtime_error("no request");
        return *request;
    }

    void answer(std::uint32_t serial, ErrorCode result, const std::vector<UrlCategory>& categories)
    {
        cl::ServerMessage message;
        message.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
        message.set_serial(serial);
        message.mutable_url_result()->set_result(result);
        for (const UrlCategory category : categories)
            message.mutable_url_result()->add_categories(category);
        write_message(peer.get(), message);
    }

    // Members are destroyed in reverse order: the slot is disconnected before the connection goes,
    // and the connection goes before the application and the directory.
    temp_dir_t dir;
    fake_application_t application;
    unique_fd_t listener;
    unique_fd_t peer;
    std::shared_ptr<uc::cloudd_connection_t> connection;
    boost::signals2::scoped_connection closed_slot;
    int closed = 0;
    std::vector<outcome_t> outcomes;
};

TEST_F(CloudDConnection, AnswersAreMatchedBySerialAndCutToTheMask)
{
    // Serials are assigned from 0 in the order of the checks, so the tags 10, 11 and 12 go out as
    // serials 0, 1 and 2.
    check("http://a.example/", 0x4, 10);
    check("http://b.example/", 0xFFFFFFFF, 11);
    check("http://c.example/", 0xFFFFFFFF, 12);
    for (std::uint32_t serial = 0; serial < 3; ++serial) {
        const cl::ClientMessage request = next_request();
        EXPECT_EQ(request.tag(), cl::ClientMessage::CHECK_URL_REQUEST);
        EXPECT_EQ(request.serial(), serial);
    }
    // Out of order, one unknown serial among them, one error result.
    answer(2, EC_UNEXPECTED_ERROR, {UC_CHATS});
    answer(77, EC_OK, {UC_CHATS});
    answer(0, EC_OK, {UC_ADULT_CONTENT, UC_GAMBLING});
    answer(1, EC_OK, {UC_BLACK_LIST, UC_JOBS});
    application.run_for(300ms);

    // Outcomes arrive in answer order. Serial 77 produces nothing and does not close the
    // connection.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].serial, 12u);
    EXPECT_EQ(outcomes[0].error, make_error_code(EC_UNEXPECTED_ERROR));
    // An error result yields an empty category set, even though the answer listed a category.
    EXPECT_EQ(outcomes[0].report.categories, 0u);
    EXPECT_EQ(outcomes[1].serial, 10u);
    EXPECT_FALSE(outcomes[1].error);
    // Under the mask 0x4, only the categories falling inside it survive from the two sent.
    EXPECT_EQ(outcomes[1].report.categories, 0x4u);
    EXPECT_EQ(outcomes[2].serial, 11u);
    // With the full mask, each of the two categories keeps its own bit.
    EXPECT_EQ(outcomes[2].report.categories, (1u << 29) | (1u << 16));
    EXPECT_EQ(connection->pending(), 0u);
    EXPECT_TRUE(connection->is_open());
    EXPECT_EQ(closed, 0);
}

TEST_F(CloudDConnection, PendingChecksFailWithOperationAbortedInSerialOrderWhenTheConnectionGoes)
{
    check("http://a.example/", 0xFFFFFFFF, 10);
    check("http://b.example/", 0xFFFFFFFF, 11);
    check("http://c.example/", 0xFFFFFFFF, 12);
    for (int i = 0; i < 3; ++i)
        next_request();
    answer(1, EC_OK, {UC_CHATS});
    application.run_for(200ms);
    ASSERT_EQ(outcomes.size(), 1u);

    connection->close();
    // The closed signal fires during close() itself, but the pending checks fail only once the
    // loop runs, and they still arrive after the test drops its pointer.
    EXPECT_EQ(closed, 1);
    connection.reset();
    application.run_for(200ms);
    ASSERT_EQ(outcomes.size(), 3u);
    // Only the two still unanswered checks fail, in serial order; the one already answered is not
    // reported again.
    EXPECT_EQ(outcomes[1].serial, 10u);
    EXPECT_EQ(outcomes[2].serial, 12u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].error, boost::asio::error::operation_aborted);
        EXPECT_EQ(outcomes[i].report, nvs::report_t{});
    }
}

TEST_F(CloudDConnection, BadAnswersCloseTheConnection)
{
    struct row_t {
        const char* name;
        std::string frame;
    };
    cl::ServerMessage no_serial;
    no_serial.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
    no_serial.mutable_url_result()->set_result(EC_OK);
    cl::ServerMessage no_result;
    no_result.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
    no_result.set_serial(0);
    // Copies no_result and changes only the tag.
    cl::ServerMessage wrong_tag = no_result;
    wrong_tag.set_tag(cl::ServerMessage::CHECK_FILE_RESPONSE);
    const std::vector<row_t> rows{
        {"no serial", no_serial.SerializeAsString()},
        {"no url_result", no_result.SerializeAsString()},
        {"another tag", wrong_tag.SerializeAsString()},
        {"bytes that do not parse", "\xff\xff\xff"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh listener, peer and connection; the counters are reset by
        // hand because the fixture is not rebuilt.
        SetUp();
        outcomes.clear();
        closed = 0;
        check("http://a.example/", 0xFFFFFFFF, 1);
        next_request();
        // Written as a raw frame, so that even bytes which do not parse as a message reach the
        // daemon.
        write_frame(peer.get(), row.frame);
        application.run_for(200ms);
        EXPECT_EQ(closed, 1);
        EXPECT_FALSE(connection->is_open());
        // CloudD sees the connection end.
        EXPECT_TRUE(read_until_closed(peer.get(), 5s));
        connection.reset();
        application.run_for(200ms);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].error, boost::asio::error::operation_aborted);
    }
}

TEST_F(CloudDConnection, RequestCarriesTheEscapedUrlAndTheAddressesInSetOrder)
{
    // The IPv6 address is listed first but the request carries the set's own order, with the IPv4
    // address first and the scope suffix kept.
    nvs::address_set_t addresses{*nvs::parse_ip_address("fd00::1%3"), *nvs::parse_ip_address("192.0.2.9")};
    connection->check(nvs::url_t("http://Example.COM/a b", addresses), 0xFFFFFFFF,
                      [](const nvs::report_t&, const boost::system::error_code&) {});
    const cl::ClientMessage request = next_request();
    // The URL goes out in its escaped form, as url_t formats it, not as the raw text.
    EXPECT_EQ(request.url().url(), nvs::url_t("http://Example.COM/a b").str(nvs::url_t::format_t::escaped));
    ASSERT_EQ(request.url().address_size(), 2);
    EXPECT_EQ(request.url().address(0), "192.0.2.9");
    EXPECT_EQ(request.url().address(1), "fd00::1%3");
}

// The time limit, with the daemon's log captured at Debug level.
class CloudDTimeLimit : public CloudDConnection {
protected:
    void SetUp() override
    {
        previous_level = log_level();
        // Debug level and the captured log are in place before the base SetUp connects, so every
        // line from the connection is caught.
        set_level(log_debug);
        install_log(log);
        // Lines buffered before any log was installed come out here.
        log->clear();
        CloudDConnection::SetUp();
    }
    void TearDown() override { set_level(previous_level); }

    // Seconds from `from` to the outcome.
    static double seconds(const outcome_t& outcome, clock_type::time_point from)
    {
        return std::chrono::duration<double>(outcome.when - from).count();
    }

    std::shared_ptr<captured_log_t> log = std::make_shared<captured_log_t>();
    int previous_level = log_info;
};

TEST_F(CloudDTimeLimit, SilentCloudDTimesEachCheckOutOnceAndLosesTheConnection)
{
    // Timed from before the checks are sent, so a limit counted from any later point would still
    // pass the lower bound.
    const auto sent = clock_type::now();
    check("http://a.example/", 0xFFFFFFFF, 1);
    check("http://b.example/", 0xFFFFFFFF, 2);
    next_request();
    next_request();
    ASSERT_TRUE(run_until([&] { return outcomes.size() == 2; }, 10s));
    for (const outcome_t& outcome : outcomes) {
        SCOPED_TRACE(outcome.serial);
        EXPECT_EQ(outcome.error, make_error_code(EC_NETWORK_TIMEDOUT));
        EXPECT_EQ(outcome.report, nvs::report_t{});
        // Never early; late by at most a second of a loaded machine.
        EXPECT_GE(seconds(outcome, sent), 3.0);
        EXPECT_LE(seconds(outcome, sent), 3.0 + time_scale());
    }
    // Nothing came from CloudD in all that time: the connection goes, so
    // that the next check connects afresh.
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(connection->is_open());
    // Two checks timed out, yet the loss of the connection is logged once.
    EXPECT_EQ(log->lines_with(": Network operation timed out").size(), 1u);
    EXPECT_EQ(log->lines_with("Warning: CloudD 0x").size(), 1u);
    EXPECT_TRUE(read_until_closed(peer.get(), 5s));
    // Its answers, should they come now, reach no one.
    connection.reset();
    application.run_for(200ms);
    EXPECT_EQ(outcomes.size(), 2u);
}

TEST_F(CloudDTimeLimit, SlowAnswerIsDroppedWhileTheConnectionServesOthers)
{
    check("http://slow.example/", 0xFFFFFFFF, 1);
    EXPECT_EQ(next_request().serial(), 0u);
    // The second check is sent a second after the first, so the first hits its limit while the
    // second is already answered.
    application.run_for(1000ms);
    check("http://quick.example/", 0xFFFFFFFF, 2);
    EXPECT_EQ(next_request().serial(), 1u);
    answer(1, EC_OK, {UC_CHATS});
    ASSERT_TRUE(run_until([&] { return outcomes.size() == 2; }, 10s));
    EXPECT_EQ(outcomes[0].serial, 2u);
    EXPECT_FALSE(outcomes[0].error);
    EXPECT_EQ(outcomes[1].serial, 1u);
    EXPECT_EQ(outcomes[1].error, make_error_code(EC_NETWORK_TIMEDOUT));
    // CloudD answered meanwhile: alive, only slow with that one.
    EXPECT_TRUE(connection->is_open());
    EXPECT_EQ(closed, 0);
    // Because CloudD answered something in the meantime, the slow request is logged at Debug
    // instead of closing the connection with a Warning.
    EXPECT_EQ(log->lines_with("Debug: CloudD 0x").size(), 1u);
    EXPECT_EQ(log->lines_with(": No answer to request 0 within 3 s").size(), 1u);

    // The late answer, and one to a serial never sent: neither reaches anyone;
    // only the late one is worth a line.
    answer(0, EC_OK, {UC_GAMBLING});
    answer(77, EC_OK, {UC_GAMBLING});
    application.run_for(300ms);
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(log->lines_with(": Late answer to request 0 dropped").size(), 1u);
    // An answer to a serial never sent is dropped without a log line; only an answer to a request
    // that timed out is logged.
    EXPECT_EQ(log->lines_with("request 77").size(), 0u);
    EXPECT_EQ(connection->pending(), 0u);

    // The connection still carries checks.
    check("http://next.example/", 0xFFFFFFFF, 3);
    // Serials keep counting across timeouts: the next check gets 2.
    EXPECT_EQ(next_request().serial(), 2u);
    answer(2, EC_OK, {UC_CHATS});
    ASSERT_TRUE(run_until([&] { return outcomes.size() == 3; }, 5s));
    EXPECT_FALSE(outcomes[2].error);
    EXPECT_EQ(log->lines_with("Warning:").size(), 0u);
}

TEST_F(CloudDTimeLimit, CloudDThatNeverReadsCannotHoldChecks)
{
    // Requests far larger than the socket's buffers: the write never ends.
    const std::string path(1 << 20, 'p');
    const auto sent = clock_type::now();
    // CloudD never reads, so all four megabyte-sized requests queue behind a write that cannot
    // finish; only an upper bound on the timing is checked.
    for (std::uint32_t tag = 1; tag <= 4; ++tag)
        check("http://big.example/" + path + std::to_string(tag), 0xFFFFFFFF, tag);
    ASSERT_TRUE(run_until([&] { return outcomes.size() == 4; }, 10s));
    for (const outcome_t& outcome : outcomes) {
        SCOPED_TRACE(outcome.serial);
        EXPECT_EQ(outcome.error, make_error_code(EC_NETWORK_TIMEDOUT));
        EXPECT_LE(seconds(outcome, sent), 3.0 + time_scale());
    }
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(connection->is_open());
}

} // namespace
} // namespace nv::test

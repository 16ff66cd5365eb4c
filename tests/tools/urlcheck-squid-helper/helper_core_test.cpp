// The helper's state between Squid and the daemon, fed bytes and answers
// directly: order of answers, channel IDs, unreadable and overlong lines, the
// daemon going away, and the bound on what waits.
#include "tools/urlcheck-squid-helper/helper_core.h"

#include <gtest/gtest.h>

#include "tools/urlcheck-squid-helper/line_protocol.h"

namespace squid_helper {
namespace {

// The core matches an answer to its request only by serial; the error defaults to EC_OK, and
// categories are added in the order given.
uc::ServerMessage answer_to(std::uint32_t serial, std::vector<nv::UrlCategory> categories,
                            nv::ErrorCode error = nv::EC_OK)
{
    uc::ServerMessage message;
    message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
    message.set_serial(serial);
    message.mutable_url_result()->set_error(error);
    for (const nv::UrlCategory category : categories)
        message.mutable_url_result()->add_categories(category);
    return message;
}

std::vector<std::string> urls_of(const std::vector<check_request_t>& requests)
{
    std::vector<std::string> urls;
    for (const check_request_t& request : requests)
        urls.push_back(request.url);
    return urls;
}

TEST(SquidHelperCore, WithoutChannelsAnswersInTheOrderOfTheLines)
{
    helper_core_t core({});
    // Lines in pieces that split them anywhere.
    core.feed("http://a.example/\nhttp://b.");
    core.feed("example/\n\nhttp://c.example/\n");
    // The empty line yields no request, so requests[2] is c.example, while the empty line still
    // takes a place in the output.
    const std::vector<check_request_t> requests = core.take_requests();
    ASSERT_EQ(urls_of(requests),
              (std::vector<std::string>{"http://a.example/", "http://b.example/", "http://c.example/"}));
    // The unreadable third line waits behind the first two.
    EXPECT_EQ(core.take_output(), "");
    // Answers for later lines are held back while an earlier line, here a.example, has none.
    ASSERT_TRUE(core.on_answer(answer_to(requests[2].serial, {nv::UC_GAMBLING})));
    ASSERT_TRUE(core.on_answer(answer_to(requests[1].serial, {})));
    EXPECT_EQ(core.take_output(), "");
    // Once the first line is answered, all four lines flush in line order; an answer with no
    // categories is written as ERR.
    ASSERT_TRUE(core.on_answer(answer_to(requests[0].serial, {nv::UC_BLACK_LIST})));
    EXPECT_EQ(core.take_output(), "OK category=\"Black list\"\nERR\nBH message=\"no URL in the line\"\n"
                                  "OK category=\"Gambling\"\n");
    EXPECT_FALSE(core.finished());
    // finished() stays false until input has ended and nothing is left to answer.
    core.end_of_input();
    EXPECT_TRUE(core.finished());
}

TEST(SquidHelperCore, WithChannelsAnswersAsVerdictsComeWithTheirIds)
{
    helper_core_t core({});
    core.feed("0 http://a.example/\n1 http://b.example/\n2 -\n");
    // The unreadable line is answered at once.
    EXPECT_EQ(core.take_output(), "2 BH message=\"no URL in the line\"\n");
    const std::vector<check_request_t> requests = core.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    // With channel IDs, each verdict is written as soon as it arrives, out of line order, prefixed
    // with its ID.
    ASSERT_TRUE(core.on_answer(answer_to(requests[1].serial, {nv::UC_GAMBLING})));
    EXPECT_EQ(core.take_output(), "1 OK category=\"Gambling\"\n");
    ASSERT_TRUE(core.on_answer(answer_to(requests[0].serial, {})));
    EXPECT_EQ(core.take_output(), "0 ERR\n");
    // An answer only once: a second one to the same serial is ignored.
    EXPECT_FALSE(core.on_answer(answer_to(requests[0].serial, {nv::UC_GAMBLING})));
    EXPECT_EQ(core.take_output(), "");
}

TEST(SquidHelperCore, AnErrorOfTheDaemonIsAnsweredByOnError)
{
    helper_options_t options;
    options.on_error = on_error_t::allow;
    helper_core_t core(options);
    core.feed("7 http://a.example/\n8 http://b.example/\n");
    const std::vector<check_request_t> requests = core.take_requests();
    // Under allow, both a daemon error code and an answer lacking url_result become ERR, the same
    // as an uncategorised URL.
    ASSERT_TRUE(core.on_answer(answer_to(requests[0].serial, {}, nv::EC_NO_NVS_BASES)));
    uc::ServerMessage without_result = answer_to(requests[1].serial, {});
    without_result.clear_url_result();
    ASSERT_TRUE(core.on_answer(without_result));
    EXPECT_EQ(core.take_output(), "7 ERR\n8 ERR\n");
}

TEST(SquidHelperCore, AnOverlongLineIsSkippedAndAnsweredInItsPlace)
{
    helper_core_t core({});
    core.feed("http://a.example/\n");
    // Already past max_line_size before its newline arrives; the rest of the line in the next feed
    // is dropped up to the newline, and c.example is still read.
    core.feed("http://long.example/" + std::string(max_line_size, 'x'));
    core.feed(std::string(max_line_size, 'y') + "\nhttp://c.example/\n");
    const std::vector<check_request_t> requests = core.take_requests();
    ASSERT_EQ(urls_of(requests), (std::vector<std::string>{"http://a.example/", "http://c.example/"}));
    core.on_answer(answer_to(requests[1].serial, {}));
    core.on_answer(answer_to(requests[0].serial, {}));
    // The BH for the overlong line sits between the two answers, in its line's place, though both
    // answers came in reverse order.
    EXPECT_EQ(core.take_output(), "ERR\nBH message=\"line longer than 65536 bytes\"\nERR\n");

    // With a channel ID, the ID is still echoed.
    core.feed("4 http://long.example/" + std::string(max_line_size, 'x') + "\n");
    EXPECT_EQ(core.take_output(), "4 BH message=\"line longer than 65536 bytes\"\n");
}

TEST(SquidHelperCore, AnUnfinishedLastLineIsReadAtTheEndOfInput)
{
    helper_core_t core({});
    // A line without a newline is not read until end_of_input, which then treats it as complete.
    core.feed("3 http://a.example/");
    EXPECT_TRUE(core.take_requests().empty());
    core.end_of_input();
    const std::vector<check_request_t> requests = core.take_requests();
    ASSERT_EQ(urls_of(requests), (std::vector<std::string>{"http://a.example/"}));
    // Not finished while the request made from the last line is unanswered.
    EXPECT_FALSE(core.finished());
    core.on_answer(answer_to(requests[0].serial, {}));
    EXPECT_EQ(core.take_output(), "3 ERR\n");
    EXPECT_TRUE(core.finished());
}

TEST(SquidHelperCore, ALostConnectionSendsRequestsOnceMoreThenAnswersByOnError)
{
    helper_options_t options;
    options.on_error = on_error_t::deny;
    helper_core_t core(options);
    core.feed("http://a.example/\nhttp://b.example/\n");
    // a and b are now in flight; c.example is fed afterwards, so it waits unsent.
    std::vector<check_request_t> first = core.take_requests();
    core.feed("http://c.example/\n");
    ASSERT_EQ(first.size(), 2u);
    // b's Gambling answer is held, since a.example comes first.
    ASSERT_TRUE(core.on_answer(answer_to(first[1].serial, {nv::UC_GAMBLING})));

    // a.example was in flight and goes again, ahead of c.example, which never went.
    core.connection_lost("gone");
    EXPECT_EQ(core.take_output(), "");
    std::vector<check_request_t> second = core.take_requests();
    ASSERT_EQ(urls_of(second), (std::vector<std::string>{"http://a.example/", "http://c.example/"}));
    // A resent request keeps its original serial, so an answer from either connection would match
    // it.
    EXPECT_EQ(second[0].serial, first[0].serial);
    EXPECT_EQ(core.in_flight(), 2u);

    // Lost a second time: a.example is answered by --on-error; c.example,
    // sent once so far, goes again.
    core.connection_lost("gone again");
    // Under deny, a.example is answered with OK carrying the loss message, which releases b's held
    // answer behind it.
    EXPECT_EQ(core.take_output(), "OK message=\"gone again\"\nOK category=\"Gambling\"\n");
    // The serial was answered by the loss, so a late daemon answer is refused.
    EXPECT_FALSE(core.on_answer(answer_to(second[0].serial, {})));
    std::vector<check_request_t> third = core.take_requests();
    ASSERT_EQ(urls_of(third), (std::vector<std::string>{"http://c.example/"}));
    core.connection_lost("gone for good");
    EXPECT_EQ(core.take_output(), "OK message=\"gone for good\"\n");
    EXPECT_TRUE(core.take_requests().empty());
    EXPECT_EQ(core.in_flight(), 0u);
    core.end_of_input();
    EXPECT_TRUE(core.finished());
}

TEST(SquidHelperCore, WithoutADaemonWaitingRequestsAreAnsweredByOnError)
{
    helper_core_t core({});
    core.feed("1 http://a.example/\n2 http://b.example/\n");
    // Lines never taken as requests are answered at once; the default options give BH with the
    // given message.
    core.fail_waiting("cannot connect");
    EXPECT_EQ(core.take_output(), "1 BH message=\"cannot connect\"\n2 BH message=\"cannot connect\"\n");
    EXPECT_TRUE(core.take_requests().empty());
}

TEST(SquidHelperCore, StopsTakingInputWhileTooManyLinesWait)
{
    helper_core_t core({});
    std::string lines;
    for (std::size_t i = 0; i < helper_core_t::max_pending; ++i)
        lines += "http://a.example/\n";
    // Each line is 18 bytes, so this cuts off exactly the last line and leaves max_pending minus
    // one waiting.
    core.feed(lines.substr(0, lines.size() - 18));
    EXPECT_TRUE(core.wants_input());
    core.feed("http://a.example/\n");
    EXPECT_FALSE(core.wants_input());
    const std::vector<check_request_t> requests = core.take_requests();
    // Answering one request brings the count below max_pending, and input is wanted again.
    core.on_answer(answer_to(requests.front().serial, {}));
    EXPECT_TRUE(core.wants_input());
}

} // namespace
} // namespace squid_helper

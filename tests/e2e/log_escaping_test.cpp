// What a client's URL can do to the real daemon's log: nothing. A line break
// anywhere in a URL is escaped, so no forged line appears, and a huge URL is
// cut in its "Check URL: " line.
#include <gtest/gtest.h>

#include "tests/support/running_daemon.h"

namespace nv::test {
namespace {

const char* const gamble_source = "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\n";

TEST(LogEscaping, AForgedLineStaysInsideItsCheckUrlLine)
{
    running_daemon_t daemon(running_daemon_t::databases_t{{"gamble.nvs", gamble_source}});
    ASSERT_TRUE(daemon.start());
    const unique_fd_t client = daemon.connect();

    const std::string forged = "\nNotice: Exit with status 0 (Success)\n";
    // In the scheme (kept as written); in a raw host label, where the last
    // ':' starts the port, so only "\nNotice" stays in the host (Punycode keeps
    // its ASCII as it is, lower-cased with the host); whole in a decoded host.
    ASSERT_TRUE(ask(client.get(), 1, "http" + forged + "://casino.example/"));
    ASSERT_TRUE(ask(client.get(), 2, "http://casino.example" + forged + "/x"));
    uc::ClientMessage decoded;
    decoded.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    decoded.set_serial(3);
    decoded.mutable_decoded_url()->set_host("casino.example" + forged);
    decoded.mutable_decoded_url()->set_path("/");
    write_message(client.get(), decoded);
    ASSERT_TRUE(read_answer(client.get()));
    EXPECT_TRUE(daemon.wait_for_log(
        "Debug: Check URL: http\\x0ANotice: Exit with status 0 (Success)\\x0A://casino.example/ - Gambling (nvs)\n"));
    EXPECT_TRUE(daemon.wait_for_log("Debug: Check URL: http://casino.xn--example\\x0Anotice-/x - None (nvs)\n"));
    EXPECT_TRUE(daemon.wait_for_log(
        "Debug: Check URL: casino.xn--example\\x0ANotice: Exit with status 0 (Success)\\x0A-/ - None (nvs)\n"));
    EXPECT_EQ(daemon.log_count("\nNotice: Exit with status"), 0);

    // A URL of 8 MiB: its line shows the first 4 KiB and says how long it was.
    const std::string path = "/" + std::string(8 << 20, 'a');
    const auto answer = ask(client.get(), 4, "http://casino.example" + path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), EC_OK);
    const std::string shown = "http://casino.example" + path.substr(0, 4096 - 21);
    EXPECT_TRUE(daemon.wait_for_log("Debug: Check URL: " + shown + "...[cut, " + std::to_string(21 + path.size()) +
                                    " bytes in all] - Gambling (nvs)\n"));
}

} // namespace
} // namespace nv::test

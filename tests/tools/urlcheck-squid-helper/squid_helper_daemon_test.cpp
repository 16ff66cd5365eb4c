// urlcheck-squid-helper as a process between a test playing Squid (lines on
// its standard input, answers on its standard output) and the real daemon:
// verdicts of both interfaces, many lines in flight, the daemon restarting
// mid-stream, and its command line.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/running_daemon.h"
#include "tests/support/stalled_listener.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

// casino.example is in two lists, so it gets both Gambling and Black list. blocked.example is
// listed only with the path /x. films.example carries a notice with a legal URL.
const running_daemon_t::databases_t databases{
    {"gamble.nvs", "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\n"},
    {"black_list.nvs", "name black_list\ndate 2026-01-15 12:00:00\nurl casino.example\nurl blocked.example/x\n"},
    {"piracy.nvs", "name piracy\ndate 2026-01-15 12:00:00\nurl films.example\nnotice https://store.example/films\n"},
};

// The helper with a pipe to its standard input, as Squid starts it.
class helper_process_t {
public:
    explicit helper_process_t(const std::vector<std::string>& args)
    {
        int fds[2];
        // O_CLOEXEC keeps both ends out of any child by default; only the read end is handed on,
        // explicitly as the helper's descriptor 0.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        unique_fd_t read_end(fds[0]);
        input_ = unique_fd_t(fds[1]);
        process_options_t options;
        options.program = bin_path("urlcheck-squid-helper");
        options.argv = {options.program};
        // argv[0] is the program path, followed by the test's arguments.
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.inherit = {{0, read_end.get()}};
        process_.emplace(child_process_t::start(options));
    }

    // Loops over partial writes. A large burst can fill the pipe, and then write waits until the
    // helper reads. A zero or failed write throws.
    void send(const std::string& lines)
    {
        for (std::size_t done = 0; done < lines.size();) {
            const ssize_t n = ::write(input_.get(), lines.data() + done, lines.size() - done);
            if (n <= 0)
                throw std::runtime_error("write to the helper");
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits until `count` answer lines have come in all; returns them all.
    // The daemon's log is read meanwhile, so that it never waits for the test.
    std::vector<std::string> lines(std::size_t count, running_daemon_t* daemon = nullptr,
                                   std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        // Counts every newline in the helper's output so far, so count is a running total over all
        // calls, not the number of new lines. Callers pass the total number of lines sent.
        while (std::count(process_->out().begin(), process_->out().end(), '\n') < static_cast<long>(count) &&
               std::chrono::steady_clock::now() < deadline) {
            // With a daemon, the two processes are pumped in turn with short waits, so neither
            // pipe fills while the other is being read.
            process_->pump(daemon ? 10ms : 50ms);
            // Once the daemon has ended, for example after SIGTERM, only the helper is pumped.
            if (daemon && daemon->process().running())
                daemon->process().pump(10ms);
        }
        // Returns whatever has arrived, even if the deadline passed first, so callers check the
        // size themselves.
        std::vector<std::string> all;
        std::istringstream in(process_->out());
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }

    // Squid closing the pipe: the helper answers what is left and ends.
    process_result_t finish()
    {
        // Closing the write end gives the helper end of file on its standard input.
        input_.reset();
        return process_->wait(scaled(20s));
    }

    child_process_t& process() { return *process_; }

private:
    unique_fd_t input_;
    std::optional<child_process_t> process_;
};

class SquidHelperWithDaemon : public ::testing::Test {
protected:
    SquidHelperWithDaemon() : daemon(databases) {}
    // The ASSERT stops the test if the daemon does not start.
    void SetUp() override { ASSERT_TRUE(daemon.start()); }

    running_daemon_t daemon;
};

TEST_F(SquidHelperWithDaemon, ExternalAclWithoutChannelsAnswersInOrder)
{
    helper_process_t helper({"--socket", daemon.socket_path()});
    helper.send("http://casino.example/\nhttp://films.example/x\nhttp://other.example/\nblocked.example:443\n"
                "http://blocked.example/x%3Fa%3D1\n-\n");
    const std::vector<std::string> expected{
        "OK category=\"Gambling\" category=\"Black list\"",
        "OK category=\"Copyright owner's notice\" message=\"https://store.example/films\"",
        "ERR",
        // CONNECT names a host only; blocked.example is listed with a path.
        "ERR",
        "OK category=\"Black list\"",
        "BH message=\"no URL in the line\"",
    };
    EXPECT_EQ(helper.lines(expected.size()), expected);
    const process_result_t result = helper.finish();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
}

TEST_F(SquidHelperWithDaemon, ManyLinesWithChannelsInFlightOverOneConnection)
{
    // With --block gambling only Gambling blocks: casino lines get OK, films lines only note their
    // notice with ERR, and the rest get ERR.
    helper_process_t helper({"--socket", daemon.socket_path(), "--block", "gambling"});
    std::string lines;
    const int count = 600;
    for (int i = 0; i < count; ++i)
        lines += std::to_string(i) + (i % 3 == 0   ? " casino.example:443\n"
                                      : i % 3 == 1 ? " http://films.example/\n"
                                                   : " http://a.example/\n");
    helper.send(lines);
    // Passing the daemon keeps its log drained while all 600 answers arrive.
    const std::vector<std::string> answers = helper.lines(count, &daemon);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(count));
    std::map<int, std::string> by_channel;
    for (const std::string& answer : answers) {
        // Each answer starts with its channel and a space. Answers may arrive out of order, so
        // they are keyed by channel.
        const auto space = answer.find(' ');
        ASSERT_NE(space, std::string::npos) << answer;
        // emplace returns false as .second when the channel is already in the map, which means one
        // line was answered twice.
        EXPECT_TRUE(by_channel.emplace(std::stoi(answer.substr(0, space)), answer.substr(space + 1)).second)
            << "answered twice: " << answer;
    }
    // Together with the check above, each of the 600 channels was answered exactly once.
    ASSERT_EQ(by_channel.size(), static_cast<std::size_t>(count));
    for (const auto& [channel, answer] : by_channel) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(answer, channel % 3 == 0   ? "OK category=\"Gambling\" category=\"Black list\""
                          : channel % 3 == 1 ? "ERR category=\"Copyright owner's notice\""
                                             : "ERR");
    }
    // One connection carried them all.
    EXPECT_EQ(daemon.log_count(": Created"), 1);
}

TEST_F(SquidHelperWithDaemon, UrlRewriterRedirectsBlockedRequests)
{
    helper_process_t helper(
        {"--socket", daemon.socket_path(), "--rewrite", "http://block.example/?c=%c&u=%u", "--legal-redirect"});
    helper.send("0 http://casino.example/ 127.0.0.1/127.0.0.1 - GET myip=127.0.0.1 myport=3128\n"
                "1 http://films.example/x 127.0.0.1/127.0.0.1 - GET\n"
                "2 http://other.example/ 127.0.0.1/127.0.0.1 - GET\n");
    std::vector<std::string> answers = helper.lines(3);
    // Answers carry channels and may arrive in any order. The single-digit channels 0 to 2 make
    // sorting put them back in order.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(
        answers,
        (std::vector<std::string>{
            "0 OK status=302 url=\"http://block.example/?c=Gambling%2CBlack%20list&u=http%3A%2F%2Fcasino.example%2F\"",
            "1 OK status=302 url=\"https://store.example/films\"",
            "2 ERR",
        }));
}

// The daemon killed and started again on the same socket while Squid goes on
// sending: each line is answered once, by a verdict or by --on-error, and
// verdicts come back once the daemon does.
TEST_F(SquidHelperWithDaemon, DaemonRestartingMidStream)
{
    // This test uses its own daemon on a fixed path in a temporary directory, so a new daemon can
    // be started on the same socket. std::optional lets the test destroy it and build it again.
    temp_dir_t dir;
    const std::string socket_path = dir / "client.sock";
    std::optional<running_daemon_t> restarting(std::in_place, databases);
    restarting->config.set_client_socket_path(socket_path);
    ASSERT_TRUE(restarting->start());

    // With deny, lines asked while the daemon is away get a recognisable OK message rather than a
    // plain ERR.
    helper_process_t helper({"--socket", socket_path, "--on-error", "deny"});
    int channel = 0;
    std::map<int, int> answered;
    // Sends count new lines with the next channel numbers, then waits for the running total, since
    // lines() counts all the output.
    const auto ask = [&](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += std::to_string(channel++) + " http://casino.example/\n";
        helper.send(lines);
        return helper.lines(static_cast<std::size_t>(channel), &*restarting);
    };
    std::vector<std::string> answers = ask(1);
    ASSERT_EQ(answers.back(), "0 OK category=\"Gambling\" category=\"Black list\"");

    // A burst in flight as the daemon ends.
    helper.send([&] {
        std::string lines;
        for (int i = 0; i < 300; ++i)
            lines += std::to_string(channel++) + " http://other.example/\n";
        return lines;
    }());
    restarting->process().send_signal(SIGTERM);
    restarting->process().wait(scaled(20s));
    // Every channel sent so far must be answered after the daemon has gone.
    answers = helper.lines(static_cast<std::size_t>(channel), &*restarting);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(channel));

    // While it is away: --on-error deny.
    answers = ask(1);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(channel));
    // rfind with position 0 tests for a prefix. Only the start of the deny answer is fixed, since
    // its message text is not.
    EXPECT_EQ(answers.back().rfind(std::to_string(channel - 1) + " OK message=\"", 0), 0u) << answers.back();

    // The old daemon is destroyed before a new one takes the same socket path.
    restarting.reset();
    restarting.emplace(databases);
    restarting->config.set_client_socket_path(socket_path);
    ASSERT_TRUE(restarting->start());
    // Back within the longest wait between attempts.
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    // The helper reconnects only after a wait, so a fresh line is sent every 100 ms until a
    // verdict comes back or the scaled 10 s run out.
    do {
        answers = ask(1);
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(channel));
        if (answers.back() == std::to_string(channel - 1) + " OK category=\"Gambling\" category=\"Black list\"")
            break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(answers.back(), std::to_string(channel - 1) + " OK category=\"Gambling\" category=\"Black list\"");

    // Counts the answers per channel over the whole output: the first line, the burst, the outage
    // line and every retry.
    for (const std::string& answer : answers)
        ++answered[std::stoi(answer.substr(0, answer.find(' ')))];
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(channel));
    for (const auto& [id, times] : answered)
        EXPECT_EQ(times, 1) << "channel " << id;
    // The helper must report the lost connection on standard error.
    EXPECT_NE(helper.process().err().find("lost the connection to norva-urlcheck"), std::string::npos)
        << helper.process().err();
    const process_result_t result = helper.finish();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
}

TEST_F(SquidHelperWithDaemon, WithoutADaemonOnErrorAnswersAtOnce)
{
    temp_dir_t dir;
    struct row_t {
        const char* on_error;
        const char* answer;
    };
    // With no daemon at the socket path, allow must answer ERR and bh a BH whose message begins as
    // given. Only that prefix is checked.
    for (const row_t& row : {row_t{"allow", "1 ERR"}, row_t{"bh", "1 BH message=\"cannot connect to norva-urlcheck"}}) {
        SCOPED_TRACE(row.on_error);
        // A new helper for each row, since --on-error is fixed by the command line.
        helper_process_t helper({"--socket", dir / "none.sock", "--on-error", row.on_error});
        helper.send("1 http://casino.example/\n");
        const std::vector<std::string> answers = helper.lines(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].rfind(row.answer, 0), 0u) << answers[0];
        const process_result_t result = helper.finish();
        EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
    }
}

TEST(SquidHelperCommandLine, HelpVersionAndUsageErrors)
{
    struct row_t {
        std::vector<std::string> args;
        int status;
        const char* out; // beginning of standard output
        // An empty err, as for --help and --version, is compared exactly, so those must write
        // nothing to standard error.
        const char* err; // part of the one line on standard error; null: not looked at
    };
    const std::vector<row_t> rows{
        {{"--help"}, 0, "Usage: urlcheck-squid-helper ", ""},
        {{"-h"}, 0, "Usage: urlcheck-squid-helper ", ""},
        {{"--version"}, 0, "urlcheck-squid-helper 11.1.3", ""},
        // Standard input is empty: nothing to answer (no daemon is running: a
        // line about that on standard error).
        {{"--"}, 0, "", nullptr},
        {{"--", "--help"}, 2, "", "see --help"},
        {{"--nonsense"}, 2, "", "unknown option \"--nonsense\""},
        {{"http://a.example/"}, 2, "", "see --help"},
        {{"--on-error", "maybe"}, 2, "", "--on-error takes allow, deny or bh"},
        {{"--rewrite", "http://b.example/?%x"}, 2, "", "%x"},
        {{"--rewrite", ""}, 2, "", "--rewrite needs a URL"},
        {{"--legal-redirect"}, 2, "", "--legal-redirect goes with --rewrite"},
        {{"--block", "nonsense"}, 2, "", "unknown category \"nonsense\""},
        {{"--socket", std::string(200, 's')}, 2, "", "--socket needs a path"},
    };
    for (const row_t& row : rows) {
        // Names the row by its first one or two arguments.
        SCOPED_TRACE(row.args.front() + (row.args.size() > 1 ? " " + row.args[1] : ""));
        const process_result_t result = run_program("urlcheck-squid-helper", row.args);
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, row.status) << describe(result);
        // Checks only the start of standard output. The empty prefix of error rows matches any
        // output.
        EXPECT_EQ(result.out.rfind(row.out, 0), 0u) << result.out;
        // A usage error must be exactly one line on standard error and contain the expected text.
        if (row.status == 2) {
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
        } else if (row.err) {
            EXPECT_EQ(result.err, row.err);
        }
    }
}

// A daemon that has stopped accepting (its backlog full) must not hold Squid:
// the connection fails at once and --on-error answers.
TEST(SquidHelperStalledDaemon, AFullBacklogIsAnErrorNotAWait)
{
    temp_dir_t dir;
    stalled_listener_t stalled(dir / "stalled.sock");
    helper_process_t helper({"--socket", stalled.path(), "--on-error", "allow"});
    helper.send("1 http://casino.example/\n");
    // With --on-error allow, the refused connection gives ERR at once instead of a wait.
    EXPECT_EQ(helper.lines(1), (std::vector<std::string>{"1 ERR"}));
    EXPECT_NE(helper.process().err().find("it accepts no connections"), std::string::npos) << helper.process().err();
    const process_result_t result = helper.finish();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
}

// A daemon that takes requests and never answers: once Squid has closed its
// end, the helper waits a bounded time for the answers, then ends.
TEST(SquidHelperStalledDaemon, NoHelperOutlivesSquidForLong)
{
    temp_dir_t dir;
    const std::string path = dir / "silent.sock";
    // This listener binds and listens but never accepts or reads, so the helper's connection
    // succeeds and its request gets no answer.
    unique_fd_t listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most sizeof - 1 bytes into the zeroed address keeps sun_path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);

    helper_process_t helper({"--socket", path});
    helper.send("1 http://casino.example/\n");
    // Times finish, which closes the helper's input and waits for it to end.
    const auto start = std::chrono::steady_clock::now();
    const process_result_t result = helper.finish();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The request was never answered, so the helper must exit with status 1 after writing no
    // answer at all.
    EXPECT_TRUE(result.exited && result.exit_status == 1) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("still no answer to 1 requests"), std::string::npos) << result.err;
    // The helper must wait at least 9 seconds for the answer before it ends, which still fits
    // within finish's scaled 20 s limit.
    EXPECT_GE(waited, 9s);
}

} // namespace
} // namespace nv::test

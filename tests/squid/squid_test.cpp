// urlcheck-squid-helper in the real Squid: the daemon under urlcheck-configd on
// the example databases, a local origin server, and a Squid of the test's own
// on a loopback port with the helper as external ACL (with channel IDs) and as
// URL rewriter (without); requests through the proxy are passed, denied or
// redirected as the databases say, the categories show in Squid's access log,
// and the daemon restarting mid-test costs nothing but the time it is away.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/running_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

const char* const squid_program = "/usr/sbin/squid";
const char* const python_program = "/usr/bin/python3";

int free_port()
{
    unique_fd_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

unique_fd_t connect_port(int port)
{
    unique_fd_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

struct http_answer_t {
    int status = 0;
    std::string location;
};

// One request through the proxy as a browser sends it: a GET of an absolute
// URL, or a CONNECT of "host:port". The status and Location of the answer.
http_answer_t through_proxy(int proxy_port, const std::string& method, const std::string& target)
{
    unique_fd_t fd = connect_port(proxy_port);
    if (fd.get() < 0)
        return {};
    const std::string host =
        method == "CONNECT" ? target : std::regex_replace(target, std::regex("^[a-z]+://([^/]+).*$"), "$1");
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd poll_fd{fd.get(), POLLIN, 0};
        if (::poll(&poll_fd, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    http_answer_t answer;
    std::smatch match;
    if (std::regex_search(head, match, std::regex("^HTTP/1\\.[01] (\\d{3})")))
        answer.status = std::stoi(match[1]);
    if (std::regex_search(head, match, std::regex("\r\nLocation: ([^\r]*)\r\n", std::regex::icase)))
        answer.location = match[1];
    return answer;
}

// The daemon on the example databases, the origin server, and what Squid needs
// around them, in a folder the user Squid runs as (proxy, when the test runs
// as root) can reach.
class SquidWithHelper : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(squid_program, X_OK) != 0)
            GTEST_SKIP() << "Squid is not installed (" << squid_program
                         << "): install the Debian package squid, as scripts/install-deps does";
        if (::access(python_program, X_OK) != 0)
            GTEST_SKIP() << "python3, the test's origin server, is not installed";

        ::chmod(dir.path().c_str(), 0755);
        // The helper runs as Squid's user, which may not reach the build folder.
        helper = dir / "urlcheck-squid-helper";
        boost::filesystem::copy_file(bin_path("urlcheck-squid-helper"), helper);
        ::chmod(helper.c_str(), 0755);
        boost::filesystem::create_directories(dir / "squid");
        if (::geteuid() == 0) {
            const passwd* proxy = ::getpwnam("proxy");
            ASSERT_NE(proxy, nullptr) << "Squid started by root runs as user proxy, which does not exist";
            ASSERT_EQ(::chown((dir / "squid").c_str(), proxy->pw_uid, proxy->pw_gid), 0);
        }

        start_daemon();
        start_origin();
        write_file(dir / "squid/hosts",
                   "127.0.0.1 casino.example free-movies.example blocked.example www.example.com localhost\n");
    }

    void TearDown() override
    {
        stop_squid();
        // urlcheck-configd ends the daemon and waits for it: nothing of it
        // outlives the test or races the removal of the folder.
        if (daemon)
            stop_daemon();
    }

    void start_daemon()
    {
        const std::string nvs_dir =
            boost::filesystem::canonical(std::string(NORVA_BIN_DIR) + "/../examples/nvs").string();
        // clang-format off
        write_file(dir / "urlcheck.json", "{\"log_level\": \"LOG_LEVEL_INFO\", \"actual_log\": {\"type\": \"STDERR\"}, "
                                          "\"nvs_dir\": \"" + nvs_dir + "\", \"use_cloud\": false, "
                                          "\"client_socket_path\": \"" + socket_path() + "\"}\n");
        // clang-format on
        process_options_t options;
        options.program = bin_path("urlcheck-configd");
        options.argv = {options.program, "--config", dir / "urlcheck.json"};
        daemon.emplace(child_process_t::start(options));
        // Serving once the databases answer.
        const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        while (std::chrono::steady_clock::now() < deadline) {
            daemon->pump(50ms);
            try {
                const unique_fd_t fd = connect_client(socket_path());
                const std::optional<uc::UrlResult> result = ask(fd.get(), 1, "http://casino.example/");
                if (result && result->categories_size() > 0)
                    return;
            } catch (const std::exception&) {
            }
        }
        FAIL() << "the daemon did not start: " << daemon->err();
    }

    void stop_daemon()
    {
        daemon->send_signal(SIGTERM);
        daemon->wait(scaled(20s));
        daemon.reset();
    }

    void start_origin()
    {
        boost::filesystem::create_directories(dir / "www/films");
        write_file(dir / "www/index.html", "origin\n");
        write_file(dir / "www/responsible-gaming", "origin\n");
        write_file(dir / "www/films/new", "origin\n");
        process_options_t options;
        options.program = python_program;
        options.argv = {options.program, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"};
        options.cwd = dir / "www";
        origin.emplace(child_process_t::start(options));
        ASSERT_TRUE(origin->wait_for_out(") ...", 20s)) << origin->out() << origin->err();
        std::smatch match;
        const std::string out = origin->out();
        ASSERT_TRUE(std::regex_search(out, match, std::regex("port (\\d+)"))) << out;
        origin_port = std::stoi(match[1]);
    }

    // Starts Squid with the helper lines and waits until it takes connections.
    void start_squid(const std::string& helper_lines)
    {
        squid_port = free_port();
        const std::string squid_dir = dir / "squid";
        // clang-format off
        write_file(squid_dir + "/squid.conf",
                   "http_port 127.0.0.1:" + std::to_string(squid_port) + "\n"
                   "pid_filename " + squid_dir + "/squid.pid\n"
                   "cache_log " + squid_dir + "/cache.log\n"
                   "logformat norva %rm %ru %>Hs [%{category}note] [%{message}note]\n"
                   "access_log stdio:" + squid_dir + "/access.log norva\n"
                   "cache_store_log none\n"
                   "netdb_filename none\n"
                   "coredump_dir " + squid_dir + "\n"
                   "cache deny all\n"
                   "pinger_enable off\n"
                   "shutdown_lifetime 1 seconds\n"
                   "hosts_file " + squid_dir + "/hosts\n"
                   "dns_nameservers 127.0.0.1\n" +
                   helper_lines +
                   "http_access allow localhost\n"
                   "http_access deny all\n");
        // clang-format on
        process_options_t options;
        options.program = squid_program;
        options.argv = {options.program, "-N", "-f", squid_dir + "/squid.conf"};
        squid.emplace(child_process_t::start(options));
        const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
        while (std::chrono::steady_clock::now() < deadline && squid->running()) {
            if (connect_port(squid_port).get() >= 0)
                return;
            squid->pump(100ms);
        }
        FAIL() << "Squid did not start: " << squid->err() << read_file(squid_dir + "/cache.log");
    }

    // Stops Squid; its access log is complete then.
    void stop_squid()
    {
        if (!squid)
            return;
        squid->send_signal(SIGTERM);
        const process_result_t result = squid->wait(scaled(30s));
        EXPECT_FALSE(result.timed_out) << "Squid did not end on SIGTERM";
        squid.reset();
    }

    std::string socket_path() const { return dir / "urlcheck.sock"; }
    std::string origin_url(const std::string& host, const std::string& path = "/") const
    {
        return "http://" + host + ":" + std::to_string(origin_port) + path;
    }
    std::string cache_log() const { return read_file(dir / "squid/cache.log"); }

    // Requests at once, as many browsers send them; the answers in order.
    std::vector<http_answer_t> all_at_once(const std::vector<std::pair<std::string, std::string>>& requests)
    {
        std::vector<std::future<http_answer_t>> pending;
        for (const auto& [method, target] : requests)
            pending.push_back(std::async(std::launch::async, through_proxy, squid_port, method, target));
        std::vector<http_answer_t> answers;
        for (auto& answer : pending)
            answers.push_back(answer.get());
        return answers;
    }

    temp_dir_t dir;
    std::string helper;
    std::optional<child_process_t> daemon;
    std::optional<child_process_t> origin;
    std::optional<child_process_t> squid;
    int origin_port = 0;
    int squid_port = 0;
};

TEST_F(SquidWithHelper, ExternalAclWithChannelIdsAndTheDaemonRestarting)
{
    // clang-format off
    start_squid("external_acl_type norva ttl=0 negative_ttl=0 children-max=2 concurrency=20 %URI " + helper +
                " --socket " + socket_path() + " --on-error deny\n"
                "acl blocked external norva\n"
                "http_access deny blocked\n");
    // clang-format on

    struct row_t {
        std::string method;
        std::string target;
        int status;
    };
    const std::vector<row_t> rows{
        {"GET", origin_url("casino.example"), 403},
        {"GET", origin_url("casino.example", "/responsible-gaming"), 200},
        {"GET", origin_url("free-movies.example", "/films/new"), 403},
        {"GET", origin_url("blocked.example"), 403},
        {"GET", origin_url("www.example.com"), 200},
        // CONNECT is checked as the host; the origin does not tunnel, so a
        // passed CONNECT is not looked at here.
        {"CONNECT", "casino.example:443", 403},
    };
    std::vector<std::pair<std::string, std::string>> requests;
    for (int round = 0; round < 5; ++round)
        for (const row_t& row : rows)
            requests.emplace_back(row.method, row.target);
    const std::vector<http_answer_t> answers = all_at_once(requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const row_t& row = rows[i % rows.size()];
        EXPECT_EQ(answers[i].status, row.status) << row.method << " " << row.target;
    }

    // The daemon goes away: --on-error deny. It comes back: verdicts again.
    stop_daemon();
    EXPECT_EQ(through_proxy(squid_port, "GET", origin_url("www.example.com")).status, 403);
    start_daemon();
    const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
    http_answer_t answer;
    while ((answer = through_proxy(squid_port, "GET", origin_url("www.example.com", "/index.html"))).status != 200 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answer.status, 200) << cache_log();
    EXPECT_EQ(through_proxy(squid_port, "GET", origin_url("casino.example")).status, 403);

    stop_squid();
    const std::string log = read_file(dir / "squid/access.log");
    const std::string port = std::to_string(origin_port);
    for (const std::string& line : std::vector<std::string>{
             "GET http://casino.example:" + port + "/ 403 [Gambling] [-]",
             "GET http://casino.example:" + port + "/responsible-gaming 200 [-] [-]",
             "GET http://free-movies.example:" + port +
                 "/films/new 403 [Copyright owner's notice] [https://store.example/films]",
             "GET http://blocked.example:" + port + "/ 403 [Black list] [-]",
             "CONNECT casino.example:443 403 [Gambling] [-]",
             "GET http://www.example.com:" + port + "/ 403 [-] [cannot connect to norva-urlcheck at",
             "GET http://www.example.com:" + port + "/index.html 200 [-] [-]",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nnot in the access log:\n" << log;
    EXPECT_NE(cache_log().find("urlcheck-squid-helper: lost the connection to norva-urlcheck"), std::string::npos)
        << cache_log();
}

TEST_F(SquidWithHelper, UrlRewriterWithoutChannelIds)
{
    start_squid("url_rewrite_program " + helper + " --socket " + socket_path() +
                " --rewrite http://block.example/?c=%c&u=%u --legal-redirect\n"
                "url_rewrite_children 2 startup=2 idle=1 concurrency=0\n");
    const std::string port = std::to_string(origin_port);
    struct row_t {
        std::string method;
        std::string target;
        int status;
        std::string location;
    };
    const std::vector<row_t> rows{
        {"GET", origin_url("casino.example"), 302,
         "http://block.example/?c=Gambling&u=http%3A%2F%2Fcasino.example%3A" + port + "%2F"},
        {"GET", origin_url("casino.example", "/responsible-gaming"), 200, ""},
        {"GET", origin_url("free-movies.example", "/films/new"), 302, "https://store.example/films"},
        {"GET", origin_url("blocked.example"), 302,
         "http://block.example/?c=Black%20list&u=http%3A%2F%2Fblocked.example%3A" + port + "%2F"},
        {"GET", origin_url("www.example.com"), 200, ""},
        {"CONNECT", "casino.example:443", 302, "http://block.example/?c=Gambling&u=casino.example%3A443"},
    };
    std::vector<std::pair<std::string, std::string>> requests;
    for (int round = 0; round < 5; ++round)
        for (const row_t& row : rows)
            requests.emplace_back(row.method, row.target);
    const std::vector<http_answer_t> answers = all_at_once(requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const row_t& row = rows[i % rows.size()];
        SCOPED_TRACE(row.method + " " + row.target);
        EXPECT_EQ(answers[i].status, row.status);
        EXPECT_EQ(answers[i].location, row.location);
    }
}

} // namespace
} // namespace nv::test

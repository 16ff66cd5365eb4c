// The process-wide log cannot go back to buffering once a log is installed, so
// every test that installs a log or relies on buffering runs in a forked child.
#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/log.h"
#include "common/log_factory.h"
#include "common/log_sinks.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using test::describe;
using test::run_function;

// "2022-May-23 16:40:01"
const std::string time_stamp_pattern =
    R"(\d{4}-(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})";

// A Log description with only its type set; tests add a path, time stamps or an ident as they
// need.
Log log_description(Log::LogType type)
{
    Log description;
    description.set_type(type);
    return description;
}

TEST(Log, BufferedMessagesComeOutInOrderFilteredByLevel)
{
    const auto result = run_function([] {
        log_message(log_debug, "debug before");
        log_message(log_warning, "warning before");
        log_message(log_info, "info before");
        log_message(log_error, "error before");
        log_message(log_notice, "notice before");
        // Level info is applied when the buffer is flushed on install. Only the buffered debug
        // line is dropped, and the rest keep their logged order.
        set_level(log_info);
        install_log(make_console_log());
        log_message(log_debug, "debug after"); // the caller's test is skipped on purpose
        // log_enabled is the level test that log_message leaves to callers; at level info it must
        // refuse debug. The distinct exit codes tell the two failures apart.
        if (log_enabled(log_debug))
            return 3;
        log_message(log_notice, "notice after");
        return log_installed() ? 0 : 2;
    });
    ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
    // Installed logs do no filtering of their own: the level test belongs to callers.
    EXPECT_EQ(result.err, "Warning: warning before\nInfo: info before\nError: error before\nNotice: notice before\n"
                          "Debug: debug after\nNotice: notice after\n");
    EXPECT_EQ(result.out, "");
}

TEST(Log, AtExitFlushWritesWhatIsStillBuffered)
{
    struct row_t {
        const char* name;
        int level;
        bool use_exit;
        const char* expected;
    };
    // At exit the buffer is flushed at the last level set. At debug level, the flush's own debug
    // line comes first.
    const row_t rows[] = {
        {"notice", log_notice, true, "Notice: notice\nError: error\n"},
        {"debug", log_debug, true, "Debug: Flushing log...\nInfo: info\nNotice: notice\nError: error\n"},
        {"error", log_error, true, "Error: error\n"},
        // _exit skips the at-exit handlers, as the terminate path does.
        {"_exit", log_debug, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_function([&] {
            log_message(log_info, "info");
            log_message(log_notice, "notice");
            log_message(log_error, "error");
            set_level(row.level);
            if (!row.use_exit)
                _exit(0);
            return 0;
        });
        ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
        EXPECT_EQ(result.err, row.expected);
    }
}

TEST(Log, EmptyLogIsNotInstalled)
{
    const auto result = run_function([] {
        set_level(log_notice);
        log_message(log_notice, "kept");
        // Neither a null pointer nor what make_log gives for an AUTO description in this child
        // counts as installed. So the notice stays buffered and only comes out at exit.
        install_log(nullptr);
        install_log(make_log(log_description(Log::AUTO)));
        return log_installed() ? 1 : 0;
    });
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0) << "an empty pointer counted as installed";
    EXPECT_EQ(result.err, "Notice: kept\n");
}

TEST(Log, StderrLogWithAndWithoutTimeStamp)
{
    for (bool show_timestamp : {false, true}) {
        SCOPED_TRACE(show_timestamp);
        const auto result = run_function([&] {
            auto description = log_description(Log::STDERR);
            description.set_show_timestamp(show_timestamp);
            install_log(make_log(description));
            log_message(log_notice, "text");
            // The child prints its pid on stdout, so the parent can expect it in the bracketed
            // field of the time-stamped line.
            std::printf("%d", static_cast<int>(getpid()));
            return 0;
        });
        ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
        const std::string expected = show_timestamp
                                         ? "^" + time_stamp_pattern + " \\[" + result.out + "\\] Notice: text\n$"
                                         : "^Notice: text\n$";
        EXPECT_TRUE(std::regex_match(result.err, std::regex(expected))) << result.err;
    }
}

TEST(Log, FileLogLineFormatAndAppend)
{
    test::temp_dir_t dir;
    const std::string path = dir / "daemon.log";
    test::write_file(path, "earlier line\n");
    auto description = log_description(Log::FILE);
    description.set_path(path);
    {
        const auto log = make_log(description);
        ASSERT_TRUE(log);
        log->write(log_warning, "first");
        log->write(log_error, "second");
        // A tagged write puts the tag and number where the pid goes and prints no level name, as
        // the expected last line shows.
        log->write_tagged("Client", 3, "tagged");
    }
    const std::string pid = std::to_string(getpid());
    // The file is appended to, so the line written beforehand must survive at the start.
    const std::regex expected("earlier line\n" + time_stamp_pattern + " \\[" + pid + "\\] Warning: first\n" +
                              time_stamp_pattern + " \\[" + pid + "\\] Error: second\n" + time_stamp_pattern +
                              " \\[Client-3\\] tagged\n");
    const std::string contents = test::read_file(path);
    EXPECT_TRUE(std::regex_match(contents, expected)) << contents;
}

TEST(Log, NewLogFileIsPrivate)
{
    test::temp_dir_t dir;
    auto description = log_description(Log::FILE);
    description.set_path(dir / "new.log");
    // A zero umask makes the 0600 seen below come from the mode make_log requests, not from the
    // process mask.
    const auto old_mask = umask(0);
    const auto log = make_log(description);
    umask(old_mask);
    struct stat status {};
    ASSERT_EQ(stat(description.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(Log, FileLogThatCannotBeOpened)
{
    test::temp_dir_t dir;
    struct row_t {
        const char* name;
        std::string path;
        int error;
    };
    // With no path set, creation fails as ENOENT and path1 is empty.
    const row_t rows[] = {
        {"missing directory", dir / "missing/daemon.log", ENOENT},
        {"a directory", dir.path().string(), EISDIR},
        {"no path", "", ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto description = log_description(Log::FILE);
        if (!row.path.empty())
            description.set_path(row.path);
        try {
            make_log(description);
            ADD_FAILURE() << "a log was made";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), row.error);
            EXPECT_EQ(e.path1().string(), row.path);
            EXPECT_TRUE(std::string(e.what()).starts_with("Cannot create log: ")) << e.what();
        }
    }
}

// The log file is opened as root in a folder its user may write to: whatever
// that user planted at the path must not make the daemon append to, or
// create, a file of the user's choosing.
TEST(Log, FileLogRefusesWhatIsNotItsOwnRegularFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of other users";
    test::temp_dir_t dir;
    const std::string victim = dir / "victim";
    const std::string locked = dir / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    {
        const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    struct row_t {
        const char* name;
        std::string path;
        const char* reason;
        std::function<void(const std::string&)> plant;
    };
    // Each row plants something at its path before make_log runs, and each must be refused with
    // its own reason.
    const row_t rows[] = {
        {"link to an existing file", dir / "to-victim.log", "it is a symbolic link",
         [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
        {"dangling link into a folder of root's", dir / "dangling.log", "it is a symbolic link",
         [&](const std::string& p) { ASSERT_EQ(::symlink((locked + "/created").c_str(), p.c_str()), 0); }},
        {"named pipe", dir / "fifo.log", "it is not a regular file",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"hard link to an existing file", dir / "hard.log", "it has more than one name (hard links)",
         [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); }},
        {"file of another user", dir / "other.log",
         "it belongs to user 12345, neither root nor the user the daemon runs as",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::fchown(fd, 12345, 12345), 0);
             ::close(fd);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.plant(row.path);
        auto description = log_description(Log::FILE);
        description.set_path(row.path);
        try {
            // Going by the expected message, the last argument is the user the daemon runs as.
            // With 4321, a file owned by 12345 belongs to neither it nor root.
            make_log(description, {}, {}, 4321);
            ADD_FAILURE() << "a log was made";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot create log: ") + row.reason + ": \"" + row.path + "\"");
        }
    }
    struct stat status {};
    // Afterwards the victim must still be empty and the dangling link's target absent, so no row
    // wrote through or created via a link.
    ASSERT_EQ(::stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0) << "the link's target was written to";
    EXPECT_NE(::lstat((locked + "/created").c_str(), &status), 0) << "the dangling link's target was created";

    // The user the daemon is about to run as may own its log.
    const std::string own = dir / "own.log";
    const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 12345, 12345), 0);
    ::close(fd);
    auto description = log_description(Log::FILE);
    description.set_path(own);
    // With 12345 as the daemon's user, the same kind of file is accepted.
    EXPECT_TRUE(make_log(description, {}, {}, 12345));
}

// Where creating fails for another reason than the file's absence (sysfs
// refuses creation), the error is that of the first attempt, not the ENOENT of
// the second.
TEST(Log, FileLogReportsTheFirstError)
{
    const std::string path = "/sys/norva-log-test";
    // Probes once to learn how this system behaves. The test only means something when creation
    // fails with an errno other than ENOENT.
    const int created = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int first_error = errno;
    if (created >= 0) {
        close(created);
        unlink(path.c_str());
        GTEST_SKIP() << "this system lets " << path << " be created";
    }
    if (first_error == ENOENT)
        GTEST_SKIP() << "both attempts would fail alike here";
    auto description = log_description(Log::FILE);
    description.set_path(path);
    try {
        make_log(description);
        ADD_FAILURE() << "a log was made";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), first_error) << e.what();
    }
}

TEST(Log, AdditionalPipeGetsCopiesExceptForStderr)
{
    test::temp_dir_t dir;
    struct row_t {
        const char* name;
        Log::LogType type;
        bool show_timestamp;
        const char* variable;
        const char* pipe_text;
    };
    // The additional log gets a debug line naming the descriptor, then a copy of the message.
    const char* copied = "Debug: Log Factory: Additional log - 7\nNotice: copied\n";
    // The variable names an inherited descriptor, and a leading plus is accepted. A trailing
    // letter makes it malformed, which is reported in the file log and leaves the pipe empty.
    // STDERR logs never copy to the pipe.
    const row_t rows[] = {
        {"file", Log::FILE, false, "7", copied},
        {"syslog", Log::SYSLOG, false, "+7", copied},
        {"stderr", Log::STDERR, false, "7", ""},
        {"stderr with time stamps", Log::STDERR, true, "7", ""},
        {"malformed variable", Log::FILE, false, "7x", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        // O_CLOEXEC keeps these ends out of unrelated children; options.inherit maps the write end
        // to descriptor 7 in the child.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        test::process_options_t options;
        options.set_env["COM_NORVA_ADD_LOG_PIPE"] = row.variable;
        options.inherit = {{7, fds[1]}};
        auto description = log_description(row.type);
        description.set_path(dir / (std::string(row.name) + ".log"));
        description.set_show_timestamp(row.show_timestamp);
        description.set_ident("norva-log-test");
        const auto result = run_function(
            [&] {
                install_log(make_log(description));
                log_message(log_notice, "copied");
                return 0;
            },
            options);
        // The parent's copy of the write end must be closed, or the read loop would never see end
        // of file.
        close(fds[1]);
        std::string pipe_text;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            pipe_text.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
        EXPECT_EQ(pipe_text, row.pipe_text);
        if (row.variable == std::string("7x")) {
            EXPECT_NE(test::read_file(description.path())
                          .find("Error: Log Factory: Wrong environment variable COM_NORVA_ADD_LOG_PIPE\n"),
                      std::string::npos);
        }
        if (row.type == Log::STDERR) {
            EXPECT_NE(result.err.find("Notice: copied\n"), std::string::npos) << result.err;
        }
    }
}

TEST(Log, GivenExtraSinkWinsOverTheVariable)
{
    const auto result = run_function(
        [] {
            std::string seen;
            // The passed sink receives the formatted text without a trailing newline.
            auto log = make_log(log_description(Log::STDERR), [&](std::string_view text) { seen += text; });
            install_log(log);
            log_message(log_warning, "mine");
            // A sink passed in is kept even for a STDERR log.
            return seen == "Warning: mine" ? 0 : 1;
        },
        [] {
            test::process_options_t options;
            // Descriptor 2 is stderr. stderr holds the line just once, so the variable was ignored
            // in favour of the given sink.
            options.set_env["COM_NORVA_ADD_LOG_PIPE"] = "2";
            return options;
        }());
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_EQ(result.err, "Warning: mine\n");
}

TEST(Log, OutOfMemoryReport)
{
    struct row_t {
        const char* name;
        std::function<std::shared_ptr<cf_log_t>()> make;
    };
    const row_t rows[] = {
        {"buffering", [] { return std::shared_ptr<cf_log_t>(); }},
        {"console", [] { return make_console_log(); }},
        {"file", [] { return std::make_shared<cf_file_log_t>(open("/dev/null", O_WRONLY), true); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_function([&] {
            install_log(row.make());
            report_out_of_memory();
            // _exit skips the at-exit flush, so the report must reach stderr directly in every
            // row, even the buffering one and the one logging to /dev/null.
            _exit(0);
            return 0;
        });
        ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
        EXPECT_EQ(result.err, "Error: Not enough memory\n");
    }
}

TEST(Log, ConcurrentWritersAndReinstallationKeepLinesWhole)
{
    test::temp_dir_t dir;
    const std::string path = dir / "threads.log";
    constexpr int threads = 4;
    constexpr int lines = 2000;
    const auto result = run_function([&] {
        auto description = log_description(Log::FILE);
        description.set_path(path);
        install_log(make_log(description));
        std::atomic<bool> stop = false;
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < lines; ++i)
                    log_message(log_notice, "thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        }
        // Keeps installing a fresh file log while the writers run. Swapping logs must neither
        // split a line nor lose or reorder one.
        std::thread installer([&] {
            while (!stop)
                install_log(make_log(description));
        });
        for (auto& writer : writers)
            writer.join();
        stop = true;
        installer.join();
        return 0;
    });
    ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
    const std::string contents = test::read_file(path);
    const std::regex line_pattern(time_stamp_pattern + R"( \[\d+\] Notice: thread (\d) line (\d+))");
    // Next expected line number per thread. Threads may interleave, but each thread's lines must
    // come in sequence.
    std::vector<int> next(threads, 0);
    std::size_t start = 0;
    int count = 0;
    while (start < contents.size()) {
        const auto end = contents.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = contents.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
        const int thread = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "lost or reordered within a thread";
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, threads * lines);
}

TEST(Log, WriteAllWritesMoreThanAPipeHolds)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // One MiB, more than a pipe holds, so write_all must keep writing after partial writes while
    // the reader drains.
    const std::string data(1 << 20, 'x');
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    write_all(fds[1], data);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), data.size());
    // A bad descriptor ends the attempt silently.
    write_all(-1, "ignored");
}

TEST(LogTables, LevelsFacilitiesPriorities)
{
    // Levels 0 to 4 map to these names and syslog priorities, and configured values 1 to 5 map to
    // levels 0 to 4. Out-of-range levels give Unknown and LOG_ERR, and out-of-range configured
    // values give the error level.
    const char* names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
    const int priorities[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR};
    for (int level = 0; level < 5; ++level) {
        SCOPED_TRACE(level);
        EXPECT_STREQ(level_name(level), names[level]);
        EXPECT_EQ(syslog_priority(level), priorities[level]);
        EXPECT_EQ(log_level_of(level + 1), level);
    }
    for (int level : {-1, 5, 100}) {
        SCOPED_TRACE(level);
        EXPECT_STREQ(level_name(level), "Unknown");
        EXPECT_EQ(syslog_priority(level), LOG_ERR);
    }
    for (int configured : {0, 6, -1})
        EXPECT_EQ(log_level_of(configured), log_error) << configured;

    struct row_t {
        int facility;
        int code;
    };
    // 2 and 3 map to 8 and 16, and 10 to 17 map to 128 to 184 in steps of 8. 1, 4, 9, 0, 18 and -5
    // all give 24.
    const row_t facilities[] = {
        {1, 24},   {2, 8},    {3, 16},   {4, 24},   {9, 24},   {10, 128}, {11, 136}, {12, 144},
        {13, 152}, {14, 160}, {15, 168}, {16, 176}, {17, 184}, {0, 24},   {18, 24},  {-5, 24},
    };
    for (const auto& row : facilities)
        EXPECT_EQ(syslog_facility_of(row.facility), row.code) << row.facility;
}

} // namespace
} // namespace nv

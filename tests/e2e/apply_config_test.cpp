// Configurations the daemon must refuse, and the switch to the configured user
// with its consequences (log file ownership, restart on another user).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "nvs/index/built_in_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_configd.h"

namespace nv::test {
namespace {

using tag_t = UrlCheck2ConfigdMessage;

TEST(ApplyConfig, UnknownUserEndsWithStatus125)
{
    test_configd_t configd;
    UrlCheckConfig config = test_configd_t::basic_config();
    // Clearing first drops whatever basic_config put in run_as_user, so the name set next is the
    // only thing to look up.
    config.mutable_run_as_user()->Clear();
    config.mutable_run_as_user()->set_name("no-such-user-of-norva");
    // The daemon's request is awaited and answered by hand rather than through configure(),
    // because the daemon is expected to exit instead of running on.
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    configd.send_config(config, 1);
    const process_result_t result = configd.wait();
    // exit_status is read only after a normal exit is confirmed; describe() explains a death by
    // signal.
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 125) << result.err;
    // The message quotes the name passed to getpwnam, so the user can see which lookup failed.
    EXPECT_NE(result.err.find("Error: getpwnam(\"no-such-user-of-norva\"): "), std::string::npos) << result.err;
}

TEST(ApplyConfig, ConfigurationWithoutUserIsRefused)
{
    // An absent user is looked up by the empty name, which no account has.
    test_configd_t configd;
    UrlCheckConfig config = test_configd_t::basic_config();
    config.clear_run_as_user();
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    configd.send_config(config, 1);
    const process_result_t result = configd.wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 125) << result.err;
    // The empty quotes show that the lookup used the empty name.
    EXPECT_NE(result.err.find("Error: getpwnam(\"\"): "), std::string::npos) << result.err;
}

TEST(ApplyConfig, BuildTrustingTheTestKeyWarnsAtStart)
{
    test_configd_t configd;
    ASSERT_TRUE(configd.configure(test_configd_t::basic_config())) << configd.daemon().err();
    const std::string warning = "Warning: Databases are checked with the repository's test key";
    // Which branch runs depends on how the build was configured: only a build trusting the test
    // key must print the warning and name the define that replaces the key.
    if (nv::nvs::index::built_in_key_file.is_test_key) {
        // wait_for_err is used because stderr may still be arriving after configure() returns; the
        // other branch checks only what has already been captured.
        EXPECT_TRUE(configd.daemon().wait_for_err(warning)) << configd.daemon().err();
        EXPECT_NE(configd.daemon().err().find("-DNORVA_NVS_PUBLIC_KEY="), std::string::npos);
    } else {
        EXPECT_EQ(configd.daemon().err().find(warning), std::string::npos) << configd.daemon().err();
    }
}

TEST(ApplyConfig, UnresolvedLogTypeIsRefusedAsBadConfig)
{
    test_configd_t configd;
    UrlCheckConfig config = test_configd_t::basic_config();
    // AUTO is a type the sender of the config must resolve before sending, so the daemon refuses
    // it instead of choosing a log itself.
    config.mutable_actual_log()->set_type(Log::AUTO);
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    configd.send_config(config, 1);
    const process_result_t result = configd.wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 102) << result.err;
    EXPECT_NE(result.err.find("Error: Cannot make a log of type AUTO: ConfigD must send a resolved log description\n"),
              std::string::npos)
        << result.err;
}

TEST(ApplyConfig, LogFileThatCannotBeCreatedIsBadConfig)
{
    test_configd_t configd;
    UrlCheckConfig config = test_configd_t::basic_config();
    config.mutable_actual_log()->set_type(Log::FILE);
    // The parent directory does not exist, so the file cannot be created and the daemon exits with
    // the same status as for the AUTO log type.
    config.mutable_actual_log()->set_path("/nonexistent-norva-dir/daemon.log");
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    configd.send_config(config, 1);
    const process_result_t result = configd.wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 102) << result.err;
    EXPECT_NE(result.err.find("Cannot create log"), std::string::npos) << result.err;
}

TEST(ApplyConfig, LevelFiltersBufferedMessages)
{
    // Debug lines logged before the configuration are dropped at Notice; the
    // later Notice lines are written.
    test_configd_t configd;
    UrlCheckConfig config = test_configd_t::basic_config();
    config.set_log_level(LOG_LEVEL_NOTICE);
    ASSERT_TRUE(configd.configure(config)) << configd.daemon().err();
    // SIGTERM ends the daemon, which writes the Notice line that the test looks for; 107 is the
    // status this test expects after that signal.
    configd.daemon().send_signal(SIGTERM);
    const process_result_t result = configd.wait();
    EXPECT_EQ(result.exit_status, 107);
    // No Debug line may appear at all, including lines held back before the level was known.
    EXPECT_EQ(result.err.find("Debug:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Notice: Termination signal received, exiting..."), std::string::npos) << result.err;
}

struct account_t {
    uid_t uid;
    gid_t gid;
};

// Returns nullopt when the system has no nobody account. The fields are copied at once, because
// getpwnam returns static storage that the next lookup may overwrite.
std::optional<account_t> nobody()
{
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr)
        return std::nullopt;
    return account_t{entry->pw_uid, entry->pw_gid};
}

class PrivilegeDrop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests change the owner of files and switch the daemon's user, which needs real uid
        // 0; GTEST_SKIP in SetUp skips the test body too.
        if (::getuid() != 0)
            GTEST_SKIP() << "dropping privileges needs root";
        account_ = nobody();
        ASSERT_TRUE(account_.has_value()) << "no user nobody";
    }

    // Runs as nobody, logging to a file of the temporary directory.
    UrlCheckConfig as_nobody() const
    {
        UrlCheckConfig config = test_configd_t::basic_config();
        config.mutable_run_as_user()->Clear();
        config.mutable_run_as_user()->set_name("nobody");
        config.mutable_actual_log()->set_type(Log::FILE);
        config.mutable_actual_log()->set_path(log_path_);
        return config;
    }

    std::optional<account_t> account_;
    temp_dir_t dir_;
    // Initialised from dir_, so dir_ must stay declared above it: members are constructed in
    // declaration order.
    std::string log_path_ = dir_ / "daemon.log";
};

TEST_F(PrivilegeDrop, LogFileIsCreatedPrivateAndOwnedByTheTargetUser)
{
    test_configd_t configd;
    ASSERT_TRUE(configd.configure(as_nobody())) << configd.daemon().err();
    struct stat status {};
    ASSERT_EQ(::stat(log_path_.c_str(), &status), 0);
    // Masking with 07777 drops the file-type bits, leaving only the permission bits to compare
    // with 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, account_->uid);
    EXPECT_EQ(status.st_gid, account_->gid);
    // The daemon writes the numeric uid:gid it switched to into its own log file, so the file
    // shows that the switch happened.
    const std::string expected = "Run as user " + std::to_string(account_->uid) + ":" + std::to_string(account_->gid);
    EXPECT_NE(read_file(log_path_).find(expected), std::string::npos) << read_file(log_path_);
}

// The usual set-up: the log's folder belongs to the daemon's user, who plants a
// link there before the daemon (still root) opens its log.
TEST_F(PrivilegeDrop, LinkPlantedAtTheLogPathIsRefusedAndNothingElseIsTouched)
{
    const std::string user_dir = dir_ / "logs";
    const std::string root_dir = dir_ / "root-only";
    ASSERT_EQ(::mkdir(user_dir.c_str(), 0755), 0);
    // The folder belongs to nobody, as in the set-up described above, while root_dir stays root's
    // alone with mode 0700.
    ASSERT_EQ(::chown(user_dir.c_str(), account_->uid, account_->gid), 0);
    ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
    const std::string victim = root_dir + "/important";
    write_file(victim, "root's data\n");
    struct row_t {
        const char* name;
        std::string target;
    };
    // The first link points at an existing root file; the second points at a name that does not
    // exist yet, which an open that creates files would create inside root's folder.
    const row_t rows[] = {{"link to a file of root's", victim},
                          {"dangling link into a folder of root's", root_dir + "/new"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string planted = user_dir + "/urlcheck.log";
        ::unlink(planted.c_str());
        ASSERT_EQ(::symlink(row.target.c_str(), planted.c_str()), 0);
        // lchown changes the owner of the link itself, not its target, so the link looks planted
        // by nobody.
        ASSERT_EQ(::lchown(planted.c_str(), account_->uid, account_->gid), 0);
        UrlCheckConfig config = as_nobody();
        config.mutable_actual_log()->set_path(planted);
        // Each row needs its own daemon, because each refusal ends the process.
        test_configd_t configd;
        ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
        configd.send_config(config, 1);
        const process_result_t result = configd.wait();
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, 102) << result.err;
        EXPECT_NE(result.err.find("Error: Cannot create log: it is a symbolic link: \"" + planted + "\"\n"),
                  std::string::npos)
            << result.err;
        // The target's contents must be unchanged, showing the daemon did not open it through the
        // link.
        EXPECT_EQ(read_file(victim), "root's data\n");
        struct stat status {};
        // lstat failing means no file or link was created at the dangling target.
        EXPECT_NE(::lstat((root_dir + "/new").c_str(), &status), 0) << "a file was created in root's folder";
    }
}

TEST_F(PrivilegeDrop, ExistingLogFileIsLeftAsItIs)
{
    // The test runs as root, so the empty file starts owned by root with mode 0644; the daemon
    // must not change its owner or mode.
    write_file(log_path_, "");
    ASSERT_EQ(::chmod(log_path_.c_str(), 0644), 0);
    // Writable by nobody through the descriptor opened before the drop.
    test_configd_t configd;
    ASSERT_TRUE(configd.configure(as_nobody())) << configd.daemon().err();
    struct stat status {};
    ASSERT_EQ(::stat(log_path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(PrivilegeDrop, SameUserIsReappliedAndAnotherUserRestarts)
{
    test_configd_t configd;
    ASSERT_TRUE(configd.configure(as_nobody(), 1)) << configd.daemon().err();

    // SIGHUP makes the daemon ask for its configuration again, which next() then waits for.
    configd.daemon().send_signal(SIGHUP);
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    configd.send_config(as_nobody(), 2);
    // An info message carrying revision 2 shows that the daemon applied the same user in place and
    // kept running.
    const std::optional<UrlCheck2ConfigdMessage> info = configd.next_info(2);
    ASSERT_TRUE(info.has_value()) << read_file(log_path_);
    EXPECT_EQ(info->config_revision(), 2u);

    configd.daemon().send_signal(SIGHUP);
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    UrlCheckConfig as_root = as_nobody();
    as_root.mutable_run_as_user()->Clear();
    // uid 0 differs from the user the daemon already switched to. Having dropped root, it cannot
    // switch again, so it exits with status 0 and logs that it will restart.
    as_root.mutable_run_as_user()->set_uid(0);
    configd.send_config(as_root, 3);
    const process_result_t result = configd.wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 0);
    const std::string log = read_file(log_path_);
    EXPECT_NE(log.find("Notice: Will restart for config changes to take effect\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Notice: Exit with status 0 (Success)\n"), std::string::npos) << log;
}

// The supplementary groups of a running process, from /proc.
std::set<gid_t> groups_of(pid_t pid)
{
    // Returns an empty set if the process is gone or its status file cannot be read.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::set<gid_t> groups;
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 matches only at the start of the line, so this is a prefix test.
        if (line.rfind("Groups:", 0) != 0)
            continue;
        // Skips the 7 characters of "Groups:"; the remaining numbers are separated by whitespace.
        std::istringstream numbers(line.substr(7));
        for (gid_t gid; numbers >> gid;)
            groups.insert(gid);
    }
    return groups;
}

TEST_F(PrivilegeDrop, RootsSupplementaryGroupsAreNotKept)
{
    // Start the daemon with supplementary groups as root has them on many
    // systems (root, adm); the test process gets its own groups back at once.
    const gid_t root_groups[] = {0, 4};
    // The forked daemon inherits the test process's supplementary groups, so they are set before
    // it starts.
    ASSERT_EQ(::setgroups(2, root_groups), 0);
    std::optional<test_configd_t> configd;
    // If starting the daemon throws, the test process gets its groups back before rethrowing, so
    // no later test runs with them.
    try {
        configd.emplace();
    } catch (...) {
        ::setgroups(0, nullptr);
        throw;
    }
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    // Confirms that the daemon started with both groups, so their absence after configure() comes
    // from the switch to nobody.
    ASSERT_EQ(groups_of(configd->daemon().pid()), (std::set<gid_t>{0, 4}));

    // The daemon logs to the file in as_nobody(), so the file, not stderr, explains a failure.
    ASSERT_TRUE(configd->configure(as_nobody())) << read_file(log_path_);
    const std::set<gid_t> groups = groups_of(configd->daemon().pid());
    EXPECT_EQ(groups.count(0), 0u);
    EXPECT_EQ(groups.count(4), 0u);
}

TEST_F(PrivilegeDrop, LogFileDeniedAfterTheDropRestarts)
{
    // A new log file in a directory only root may write: after the drop the
    // daemon cannot open it, and only a fresh process (running as root) can.
    const std::string locked_dir = dir_ / "locked";
    // Mode 0700 on a root-owned directory: after the switch to nobody, the daemon cannot create a
    // file in it.
    ASSERT_EQ(::mkdir(locked_dir.c_str(), 0700), 0);
    test_configd_t configd;
    ASSERT_TRUE(configd.configure(as_nobody(), 1)) << configd.daemon().err();

    configd.daemon().send_signal(SIGHUP);
    ASSERT_TRUE(configd.next(tag_t::GET_CONFIG_REQUEST));
    UrlCheckConfig denied = as_nobody();
    denied.mutable_actual_log()->set_path(locked_dir + "/daemon.log");
    configd.send_config(denied, 2);
    const process_result_t result = configd.wait();
    ASSERT_TRUE(result.exited) << describe(result);
    // Status 0 with the restart Notice means the daemon gave up applying the new log in place and
    // left a fresh process to open it as root.
    EXPECT_EQ(result.exit_status, 0);
    // The Notice goes to the log file of revision 1, because the new log was never opened.
    EXPECT_NE(read_file(log_path_).find("Will restart for config changes to take effect"), std::string::npos)
        << read_file(log_path_);
}

} // namespace
} // namespace nv::test

/*
 * Tests nvs::async::engine_t, which loads the NVS database files of a directory on a loading
 * thread and answers URL checks on a worker thread, with completions and notices delivered through
 * the main io_context. The fixture wires the engine to both threads through a snapshot factory
 * with a test hook, records each notice the engine signals (state, directory, number of files
 * shown), and offers reload and check helpers that run the main context until their answer is
 * there. The tests cover which files are taken or refused and why, reuse of unchanged databases,
 * log lines, ordering of reloads against checks, failure to make a snapshot, stopping and
 * cancellation, and how category masks, whitelists and piracy notices combine into a report.
 */
#include "nvs/async/engine.h"

#include "nvs/async/priority.h"
#include "nvs/file.h"
#include "nvs/url/url.h"
#include "tests/support/nvs_database_spec.h"
#include "tests/support/nvs_engine_support.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/time_scale.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <tuple>

namespace nv::nvs::async {
namespace {

using boost::system::error_code;
using test::database_spec_t;
using test::log_capture_t;
using test::run_pending;
using test::run_until;
using test::temp_dir_t;

// Each category is one bit, so expected results are bitwise ORs of these.
constexpr category_set_t gamble = 1u << 5, porno = 1u << 2, drugs = 1u << 6, chats = 1u << 8;
constexpr category_set_t weapon = 1u << 4;

// A database of one category whose only records are text patterns.
void write_patterns(const std::string& path, const std::string& name, std::vector<std::string> patterns)
{
    database_spec_t spec;
    spec.name = name;
    spec.patterns = std::move(patterns);
    test::write_database(path, spec);
}

// A piracy database holding the host with a notice naming the legal URL.
void write_piracy(const std::string& path, const std::string& host, const std::string& legal_url)
{
    database_spec_t spec;
    spec.name = "piracy";
    auto record = test::host_record(index::label_count(host), 0, host);
    // The notice is a small JSON object; the piracy tests below expect its legalURL to come back
    // as the report's legal_url.
    record.notice = R"({"legalURL":")" + legal_url + R"("})";
    spec.urls.push_back(record);
    test::write_database(path, spec);
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
    {
        // Every notice is recorded as it is signalled; end_count counts the ones whose state is
        // loaded.
        connection_ = engine_.signal().connect([this](const engine_t& e) {
            notices_.push_back({e.estate().state, e.estate().shown_dir, e.estate().shown_files.size()});
        });
    }

    // Reloads and waits for the end notice.
    void reload(const std::string& dir)
    {
        // Counting the ends before the reload lets the wait stop at this reload's own end, not at
        // one left over from earlier.
        const auto ends = end_count();
        engine_.reload(dir);
        ASSERT_TRUE(run_until(main_, [&] { return end_count() > ends; }));
    }

    report_t check(const std::string& url, category_set_t mask = 0xFFFFFFFF)
    {
        std::optional<report_t> result;
        error_code error;
        // The handler writes into the locals above, which is why the helper runs the main context
        // until the result is there before it returns.
        engine_.check(std::make_shared<url_t>(url), mask, [&](const report_t& r, const error_code& ec) {
            result = r;
            error = ec;
        });
        EXPECT_TRUE(run_until(main_, [&] { return result.has_value(); }));
        EXPECT_FALSE(error);
        // A missing answer gives an empty report, so the test fails on its expectations rather
        // than on the optional.
        return result.value_or(report_t{});
    }

    std::set<std::string> shown_paths() const
    {
        std::set<std::string> out;
        for (const auto& f : engine_.estate().shown_files)
            out.insert(f->path());
        return out;
    }

    std::size_t end_count() const
    {
        std::size_t n = 0;
        for (const auto& notice : notices_)
            n += notice.state == engine_t::loaded;
        return n;
    }

    struct notice_t {
        int state;
        std::string dir;
        std::size_t files;
    };

    // What the loading thread does around making a snapshot: by default
    // nothing. Set while no reload runs.
    std::function<void()> before_snapshot_;

    boost::asio::io_context main_;
    log_capture_t log_;
    temp_dir_t dir_;
    // Members are built in declaration order: the threads after main_, which they use, and the
    // engine after both threads; destruction runs the other way, so the engine goes before its
    // threads.
    thread_t thread_{main_};
    // run_below_checks makes this the lower-priority thread; TheLoadingThreadIsNicerThanTheWorker
    // checks the exact niceness.
    thread_t loader_{main_, run_below_checks};
    // This factory runs on the loading thread: it calls the test hook first, so a test can block
    // there or throw, and then builds the snapshot from the loaded files and the previous
    // snapshot.
    engine_t engine_{thread_, loader_, [this](file_set_t files, const snapshot_t* previous) {
                         if (before_snapshot_)
                             before_snapshot_();
                         return std::make_shared<const snapshot_t>(std::move(files), previous);
                     }};
    std::vector<notice_t> notices_;
    // Declared last so it is destroyed first: the slot, which writes to notices_, is disconnected
    // before notices_ or the engine go.
    boost::signals2::scoped_connection connection_;
};

TEST_F(EngineTest, BeforeTheFirstReloadAcheckFindsNothingAndTheStateIsLoading)
{
    // Before any reload the state is loading, a check still answers (with no categories), and no
    // notice has been signalled.
    EXPECT_EQ(engine_.estate().state, engine_t::loading);
    EXPECT_EQ(check("http://alpha.example/").categories, 0u);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(EngineTest, LoadsDatabaseFileNamesOnlyAndDoesNotEnterSubdirectories)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(dir_.file("b.NVS"), "porno", {"alpha"});
    write_patterns(dir_.file(".nvs"), "drugs", {"alpha"});
    write_patterns(dir_.file("c.txt"), "chats", {"alpha"});
    write_patterns(dir_.file("e.nvs.bak"), "chats", {"alpha"});
    std::filesystem::create_directory(dir_.file("sub"));
    write_patterns(dir_.file("sub") + "/d.nvs", "weapon", {"alpha"});

    reload(dir_.path());

    EXPECT_EQ(shown_paths(), (std::set<std::string>{dir_.file("a.nvs"), dir_.file("b.NVS"), dir_.file(".nvs")}));
    EXPECT_EQ(check("http://alpha.example/").categories, gamble | porno | drugs);
    const auto loaded = log_.texts("NVS database loaded: ");
    std::set<std::string> loaded_set(loaded.begin(), loaded.end());
    // Each loaded line names the category and, with one pattern per file here, the count 1.
    EXPECT_EQ(loaded_set, (std::set<std::string>{
                              "NVS database loaded: \"" + dir_.file("a.nvs") + "\" (gamble, 1)",
                              "NVS database loaded: \"" + dir_.file("b.NVS") + "\" (porno, 1)",
                              "NVS database loaded: \"" + dir_.file(".nvs") + "\" (drugs, 1)",
                          }));
    // Every line of a clean load is at debug level, opening with the directory and closing with
    // the end line.
    const auto lines = log_.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().text, "NVS databases load/reload: \"" + dir_.path() + "\"");
    EXPECT_EQ(lines.back().text, "NVS databases load/reload end");
    for (const auto& line : lines)
        EXPECT_EQ(line.level, log_t::debug) << line.text;
}

TEST_F(EngineTest, ReloadSignalsItsStartAndItsEnd)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    reload(dir_.path());
    // Two notices per reload: the loading one still shows the old state (no files yet), and the
    // loaded one shows the new set.
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[0].state, engine_t::loading);
    EXPECT_EQ(notices_[0].dir, dir_.path());
    EXPECT_EQ(notices_[0].files, 0u);
    EXPECT_EQ(notices_[1].state, engine_t::loaded);
    EXPECT_EQ(notices_[1].dir, dir_.path());
    EXPECT_EQ(notices_[1].files, 1u);
}

TEST_F(EngineTest, SecondReloadOfAnUnchangedDirectoryOpensNothing)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(dir_.file("b.nvs"), "porno", {"bravo"});
    reload(dir_.path());
    const auto first = engine_.estate().shown_files;
    ASSERT_EQ(first.size(), 2u);
    log_.take();

    reload(dir_.path());

    EXPECT_TRUE(log_.texts("NVS database loaded: ").empty());
    EXPECT_TRUE(log_.texts("NVS database unloaded: ").empty());
    // Comparing the shared pointers shows the unchanged files were neither reopened nor copied.
    EXPECT_TRUE(engine_.estate().shown_files == first) << "the very same database objects stay";
}

TEST_F(EngineTest, ReplacedFileIsReloadedInTheSameReloadAndDeletedFileIsUnloaded)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(dir_.file("b.nvs"), "porno", {"bravo"});
    reload(dir_.path());
    ASSERT_EQ(check("http://alpha.bravo/").categories, gamble | porno);
    log_.take();

    write_patterns(dir_.file("new.tmp"), "drugs", {"alpha"});
    // The replacement keeps the name a.nvs but is a different file, and the test expects it to be
    // unloaded and loaded again within one reload.
    ASSERT_EQ(std::rename(dir_.file("new.tmp").c_str(), dir_.file("a.nvs").c_str()), 0);
    ASSERT_EQ(std::remove(dir_.file("b.nvs").c_str()), 0);
    reload(dir_.path());

    const auto unloaded = log_.texts("NVS database unloaded: ");
    EXPECT_EQ(std::set<std::string>(unloaded.begin(), unloaded.end()),
              (std::set<std::string>{"NVS database unloaded: \"" + dir_.file("a.nvs") + "\"",
                                     "NVS database unloaded: \"" + dir_.file("b.nvs") + "\""}));
    EXPECT_EQ(log_.texts("NVS database loaded: "),
              std::vector<std::string>{"NVS database loaded: \"" + dir_.file("a.nvs") + "\" (drugs, 1)"});
    EXPECT_EQ(shown_paths(), std::set<std::string>{dir_.file("a.nvs")});
    EXPECT_EQ(check("http://alpha.bravo/").categories, drugs);
}

TEST_F(EngineTest, AnotherDirectoryDropsTheOldDatabasesWithoutALogLine)
{
    temp_dir_t other;
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(other.file("b.nvs"), "porno", {"alpha"});
    reload(dir_.path());
    log_.take();

    reload(other.path());
    EXPECT_EQ(shown_paths(), std::set<std::string>{other.file("b.nvs")});
    EXPECT_EQ(check("http://alpha/").categories, porno);
    // Leaving a directory drops its databases without an unloaded line; only the files of the
    // directory being reloaded get one.
    EXPECT_TRUE(log_.texts("NVS database unloaded: ").empty());

    // Back again: the first directory's file is opened afresh.
    reload(dir_.path());
    // The two loaded lines are b.nvs from the other directory and then a.nvs, opened again on
    // coming back.
    EXPECT_EQ(log_.texts("NVS database loaded: ").size(), 2u);
    EXPECT_EQ(check("http://alpha/").categories, gamble);
}

TEST_F(EngineTest, EmptyDirectoryPathLoadsNothingAndLogsNothing)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    reload(dir_.path());
    log_.take();
    // An empty path still ends in the loaded state, but shows no files and writes no line at all.
    reload("");
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(engine_.estate().state, engine_t::loaded);
    EXPECT_TRUE(engine_.estate().shown_files.empty());
    EXPECT_EQ(check("http://alpha/").categories, 0u);
}

TEST_F(EngineTest, MissingDirectoryIsLoggedAndTheEngineKeepsServing)
{
    const std::string missing = dir_.file("missing");
    reload(missing);
    const auto lines = log_.lines();
    bool found = false;
    for (const auto& line : lines)
        if (line.text == "NVS Loading \"" + missing + "\": No such file or directory") {
            found = true;
            EXPECT_EQ(line.level, log_t::error);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(lines.back().text, "NVS databases load/reload end");
    EXPECT_EQ(engine_.estate().state, engine_t::loaded);
    EXPECT_EQ(check("http://alpha/").categories, 0u);

    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    reload(dir_.path());
    EXPECT_EQ(check("http://alpha/").categories, gamble);
}

TEST_F(EngineTest, FilesThatCannotBeLoadedAreLoggedAndTheOthersLoad)
{
    write_patterns(dir_.file("good.nvs"), "gamble", {"alpha"});
    // Each of the files below is refused for its own reason, while good.nvs still loads.
    test::write_text(dir_.file("garbage.nvs"), "this is not a database at all, but long enough to be read");
    auto tampered = test::build_image([] {
        database_spec_t spec;
        spec.patterns = {"alpha"};
        return spec;
    }());
    // Flips one bit 45 bytes before the end of an otherwise valid image; the expected outcome is a
    // signature failure, not a format failure.
    tampered[tampered.size() - 45] ^= 1;
    test::write_file(dir_.file("tampered.nvs"), tampered);
    test::write_text(dir_.file("empty.nvs"), "");
    ASSERT_EQ(::mkfifo(dir_.file("fifo.nvs").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_.file("dir.nvs"));
    write_patterns(dir_.file("everyone.nvs"), "gamble", {"beta"});
    // A valid database that others may write is refused, which is why "beta" finds nothing
    // afterwards.
    ASSERT_EQ(::chmod(dir_.file("everyone.nvs").c_str(), 0666), 0);
    // A link to /dev/null leads to a device, so it too is not a regular file.
    std::filesystem::create_symlink("/dev/null", dir_.file("null.nvs"));

    reload(dir_.path());

    EXPECT_EQ(shown_paths(), std::set<std::string>{dir_.file("good.nvs")});
    std::map<std::string, std::string> errors;
    // Each error line is split at "\": " into the quoted path and the reason that follows it.
    for (const auto& line : log_.lines())
        if (line.level == log_t::error)
            errors[line.text.substr(0, line.text.find("\": ") + 1)] = line.text.substr(line.text.find("\": ") + 3);
    const std::string prefix = "Cannot load NVS database \"";
    EXPECT_EQ(errors, (std::map<std::string, std::string>{
                          {prefix + dir_.file("garbage.nvs") + "\"", "Bad file format"},
                          {prefix + dir_.file("tampered.nvs") + "\"", "Bad file signature"},
                          {prefix + dir_.file("empty.nvs") + "\"", "Invalid argument"},
                          {prefix + dir_.file("fifo.nvs") + "\"", "Not a regular file"},
                          {prefix + dir_.file("dir.nvs") + "\"", "Not a regular file"},
                          {prefix + dir_.file("null.nvs") + "\"", "Not a regular file"},
                          {prefix + dir_.file("everyone.nvs") + "\"", "Writable by others"},
                      }));
    EXPECT_EQ(check("http://alpha/").categories, gamble);
    EXPECT_EQ(check("http://beta/").categories, 0u);
}

TEST_F(EngineTest, NothingLoadsFromAFolderEveryoneMayChangeUnlessItIsSticky)
{
    // The folder is the one the path names, or the one a link leads into.
    const std::string open = dir_.file("open"), sticky = dir_.file("sticky"), safe = dir_.file("safe");
    for (const auto& folder : {open, sticky, safe})
        std::filesystem::create_directory(folder);
    // 0777 is open to everyone, 01777 is open but sticky, and 0755 is not writable by others.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(safe.c_str(), 0755), 0);
    write_patterns(open + "/a.nvs", "gamble", {"alpha"});
    write_patterns(sticky + "/b.nvs", "drugs", {"beta"});
    write_patterns(safe + "/c.nvs", "chats", {"gamma"});
    // The links sit in the safe folder, yet the rule applies to the folder they lead into:
    // into-open is refused and into-sticky is loaded.
    std::filesystem::create_symlink(open + "/a.nvs", safe + "/into-open.nvs");
    std::filesystem::create_symlink(sticky + "/b.nvs", safe + "/into-sticky.nvs");
    const std::string refused = "In a folder writable by others without the sticky bit";
    const std::string prefix = "Cannot load NVS database \"";
    const struct {
        std::string dir;
        std::set<std::string> loaded;
        std::vector<std::string> errors;
        category_set_t found; // for alpha, beta and gamma
    } rows[] = {
        {open, {}, {prefix + open + "/a.nvs\": " + refused}, 0},
        {sticky, {sticky + "/b.nvs"}, {}, drugs},
        {safe,
         {safe + "/c.nvs", safe + "/into-sticky.nvs"},
         {prefix + safe + "/into-open.nvs\": " + refused},
         chats | drugs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dir);
        (void)log_.take();
        reload(row.dir);
        EXPECT_EQ(shown_paths(), row.loaded);
        EXPECT_EQ(log_.texts("Cannot load NVS database "), row.errors);
        EXPECT_EQ(check("http://alpha/").categories | check("http://beta/").categories |
                      check("http://gamma/").categories,
                  row.found);
    }
}

TEST_F(EngineTest, PathsInLogLinesAreQuoted)
{
    const std::string odd = dir_.file("q\"&d");
    std::filesystem::create_directory(odd);
    write_patterns(odd + "/a.nvs", "gamble", {"alpha"});
    reload(odd);
    // Quoting doubles '&' and puts '&' before '"': the name q"&d becomes q&"&&d, wrapped in
    // quotes.
    const std::string quoted_dir = "\"" + dir_.path() + "/q&\"&&d\"";
    EXPECT_EQ(log_.lines().front().text, "NVS databases load/reload: " + quoted_dir);
    // The file's line reuses the quoted directory without its closing quote, then appends "/a.nvs"
    // and the quote.
    EXPECT_EQ(log_.texts("NVS database loaded: "),
              std::vector<std::string>{"NVS database loaded: " + quoted_dir.substr(0, quoted_dir.size() - 1) +
                                       "/a.nvs\" (gamble, 1)"});
}

TEST_F(EngineTest, NoLinesBelowTheLogThreshold)
{
    // With the threshold at error, only the refusal of the empty bad.nvs is logged; every debug
    // line is dropped.
    log_t::instance().set_threshold(log_t::error);
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    test::write_text(dir_.file("bad.nvs"), "");
    reload(dir_.path());
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log_t::error);
}

// Checks posted before the worker switches are answered from the old
// databases, the ones posted after the end notice from the new; none waits
// for the reload.
TEST_F(EngineTest, ChecksSeeTheOldSetUntilTheSwitchAndTheNewOneAfterTheEndNotice)
{
    temp_dir_t other;
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(other.file("a.nvs"), "porno", {"alpha"});
    reload(dir_.path());
    // Clearing the notices makes end_count count only the end of the reload started below.
    notices_.clear();

    struct seen_t {
        int check;
        category_set_t categories;
        std::size_t ends_before;
    };
    std::vector<seen_t> seen;
    auto url = std::make_shared<url_t>("http://alpha/");
    auto check_now = [&](int n) {
        engine_.check(url, 0xFFFFFFFF, [&, n](const report_t& r, const error_code& ec) {
            EXPECT_FALSE(ec);
            // Each completion records how many ends had been signalled at that moment.
            seen.push_back({n, r.categories, end_count()});
        });
    };
    // Check 1 goes before the reload, check 2 right after it is asked for, and check 3 only after
    // its end: 1 and 2 see gamble with no end yet, and 3 sees porno.
    check_now(1);
    engine_.reload(other.path());
    check_now(2);
    ASSERT_TRUE(run_until(main_, [&] { return end_count() == 1; }));
    check_now(3);
    ASSERT_TRUE(run_until(main_, [&] { return seen.size() == 3; }));

    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::tuple<int, category_set_t, std::size_t>> expected = {
        {1, gamble, 0}, {2, gamble, 0}, {3, porno, 1}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("completion " + std::to_string(i));
        EXPECT_EQ(std::make_tuple(seen[i].check, seen[i].categories, seen[i].ends_before), expected[i]);
    }
}

// Reloads asked for while one runs wait their turn on the loading thread, each
// starting from what the one before left, and every start is followed by its
// own end before the next start is shown.
TEST_F(EngineTest, ReloadsAskedForTogetherRunInOrder)
{
    temp_dir_t other, empty;
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(other.file("a.nvs"), "porno", {"alpha"});
    reload(dir_.path());
    notices_.clear();
    log_.take();
    // b.nvs appears only now, so the first of the queued reloads is the one that loads it.
    write_patterns(dir_.file("b.nvs"), "drugs", {"alpha"});

    engine_.reload(dir_.path());
    engine_.reload(dir_.path());
    engine_.reload(other.path());
    engine_.reload(empty.path());
    engine_.reload(dir_.path());
    ASSERT_TRUE(run_until(main_, [&] { return end_count() == 5; }));
    // Lets any notice still queued behind the fifth end land before the list is compared.
    run_pending(main_);

    // Each loading notice shows what the reload before it left: the other directory starts with 2
    // files shown and ends with 1, the empty one goes from 1 to 0, and the last goes from 0 back
    // to 2.
    const std::vector<std::tuple<int, std::string, std::size_t>> expected = {
        {engine_t::loading, dir_.path(), 1},  {engine_t::loaded, dir_.path(), 2},   {engine_t::loading, dir_.path(), 2},
        {engine_t::loaded, dir_.path(), 2},   {engine_t::loading, other.path(), 2}, {engine_t::loaded, other.path(), 1},
        {engine_t::loading, empty.path(), 1}, {engine_t::loaded, empty.path(), 0},  {engine_t::loading, dir_.path(), 0},
        {engine_t::loaded, dir_.path(), 2},
    };
    ASSERT_EQ(notices_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("notice " + std::to_string(i));
        EXPECT_EQ(std::make_tuple(notices_[i].state, notices_[i].dir, notices_[i].files), expected[i]);
    }
    // The second reload of the directory found b.nvs loaded by the first.
    const auto loaded = log_.texts("NVS database loaded: ");
    EXPECT_EQ(
        std::count(loaded.begin(), loaded.end(), "NVS database loaded: \"" + dir_.file("b.nvs") + "\" (drugs, 1)"), 2)
        << "once by the first reload, once after the directory came back";
    EXPECT_EQ(check("http://alpha/").categories, gamble | drugs);
}

// A reload held half-way (its files loaded, its snapshot not made) stalls no
// check: they are answered at once from the databases served, and the state
// says loading; once the reload ends the new ones answer.
TEST_F(EngineTest, ChecksAreAnsweredWhileAReloadIsHeld)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    // The first load serves gamble; the file is then replaced on disk with a porno database, which
    // only the held reload will pick up.
    reload(dir_.path());
    write_patterns(dir_.file("a.tmp"), "porno", {"alpha"});
    ASSERT_EQ(std::rename(dir_.file("a.tmp").c_str(), dir_.file("a.nvs").c_str()), 0);

    std::promise<void> reached, release;
    std::shared_future<void> released = release.get_future().share();
    // reached tells the test the loading thread has arrived at the hook; released keeps it there
    // until the test sets release.
    before_snapshot_ = [&reached, released] {
        reached.set_value();
        released.wait();
    };
    const auto ends = end_count();
    engine_.reload(dir_.path());
    auto held = reached.get_future();
    ASSERT_TRUE(run_until(main_, [&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(check("http://alpha/").categories, gamble);
        // Far below the minute run_until allows: answered, not waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - start, nv::test::scaled(std::chrono::seconds(2)));
    }
    EXPECT_EQ(engine_.estate().state, engine_t::loading);
    EXPECT_EQ(end_count(), ends);
    // During the hold the previous set is still the one shown and served.
    EXPECT_EQ(engine_.estate().shown_files.size(), 1u) << "the databases served stay shown while loading";

    release.set_value();
    ASSERT_TRUE(run_until(main_, [&] { return end_count() > ends; }));
    // Cleared only after the reload has ended, since the loading thread reads the hook while the
    // reload runs.
    before_snapshot_ = nullptr;
    EXPECT_EQ(check("http://alpha/").categories, porno);
}

// When the snapshot cannot be made (memory), the reload fails as a whole: the
// old databases keep serving, the end notice still comes with them, and the
// next reload finds the same changes to make again.
TEST_F(EngineTest, ASnapshotThatCannotBeMadeLeavesTheOldDatabasesServing)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    write_patterns(dir_.file("b.nvs"), "drugs", {"bravo"});
    reload(dir_.path());
    const auto served = engine_.estate().shown_files;
    write_patterns(dir_.file("a.tmp"), "porno", {"alpha"});
    ASSERT_EQ(std::rename(dir_.file("a.tmp").c_str(), dir_.file("a.nvs").c_str()), 0);
    ASSERT_EQ(std::remove(dir_.file("b.nvs").c_str()), 0);
    write_patterns(dir_.file("c.nvs"), "chats", {"charlie"});
    log_.take();
    notices_.clear();

    // The throw stands for an allocation failure inside snapshot making; the expected log reports
    // it as "Not enough memory".
    before_snapshot_ = [] { throw std::bad_alloc(); };
    reload(dir_.path());
    before_snapshot_ = nullptr;

    const auto errors = log_.texts("NVS databases not reloaded");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "NVS databases not reloaded, the loaded ones stay: Not enough memory");
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[1].state, engine_t::loaded);
    EXPECT_TRUE(engine_.estate().shown_files == served) << "the very same database objects";
    // The old set still answers: alpha from the old a.nvs and bravo from b.nvs, but not charlie
    // from the new c.nvs.
    EXPECT_EQ(check("http://alpha.bravo.charlie/").categories, gamble | drugs);

    log_.take();
    // Nothing of the failed reload stuck, so this one finds the same changes: a.nvs and b.nvs
    // unloaded, the new a.nvs and c.nvs loaded.
    reload(dir_.path());
    const auto unloaded = log_.texts("NVS database unloaded: ");
    EXPECT_EQ(std::set<std::string>(unloaded.begin(), unloaded.end()),
              (std::set<std::string>{"NVS database unloaded: \"" + dir_.file("a.nvs") + "\"",
                                     "NVS database unloaded: \"" + dir_.file("b.nvs") + "\""}));
    const auto loaded = log_.texts("NVS database loaded: ");
    EXPECT_EQ(std::set<std::string>(loaded.begin(), loaded.end()),
              (std::set<std::string>{"NVS database loaded: \"" + dir_.file("a.nvs") + "\" (porno, 1)",
                                     "NVS database loaded: \"" + dir_.file("c.nvs") + "\" (chats, 1)"}));
    EXPECT_EQ(check("http://alpha.bravo.charlie/").categories, porno | chats);
}

// Stopping while a reload is held: the pending checks complete once with the
// operation-canceled error, and the stop waits for the reload no longer than
// its bound.
TEST_F(EngineTest, StoppingDuringAReloadCancelsPendingChecksWithinTheBound)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});

    // Shared with the loading thread, which the stop leaves behind: its own
    // engine, whose hold lives as long as that thread needs it.
    struct hold_t {
        // reached and release work as in the held reload test; left tells the test the abandoned
        // thread has got past the hook.
        std::promise<void> reached, release, left;
        std::shared_future<void> released = release.get_future().share();
    };
    auto hold = std::make_shared<hold_t>();
    // The name given here prefixes the loading thread's log lines, as the expected message below
    // shows.
    thread_t worker(main_), loader(main_, run_below_checks, "Loading thread");
    engine_t engine(worker, loader, [hold](file_set_t files, const snapshot_t* previous) {
        hold->reached.set_value();
        hold->released.wait();
        hold->left.set_value();
        return std::make_shared<const snapshot_t>(std::move(files), previous);
    });
    engine.reload(dir_.path());
    auto held = hold->reached.get_future();
    ASSERT_TRUE(run_until(main_, [&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    std::size_t ends = 0;
    // Connected after the hold is reached, so only ends that come during the stop are counted.
    engine.signal().connect([&](const engine_t& e) { ends += e.estate().state == engine_t::loaded; });

    constexpr int count = 50;
    std::map<int, std::vector<error_code>> calls;
    auto url = std::make_shared<url_t>("http://alpha/");
    for (int i = 0; i < count; ++i)
        engine.check(url, 0xFFFFFFFF, [&calls, i](const report_t&, const error_code& ec) { calls[i].push_back(ec); });
    const auto start = std::chrono::steady_clock::now();
    // The engine is abandoned before its threads stop; the stop must then give up waiting on the
    // held loading task after its bound.
    engine.abandon();
    worker.stop();
    loader.stop();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The expected log names a 5 s bound; the extra scaled seconds allow for a slow machine.
    EXPECT_LT(waited, thread_t::stop_wait + nv::test::scaled(std::chrono::seconds(3)));
    run_pending(main_);

    ASSERT_EQ(calls.size(), std::size_t(count));
    for (const auto& [i, c] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(c.size(), 1u);
        // Every pending check is answered exactly once, and with the cancel error, not a report.
        EXPECT_EQ(c[0], thread_t::canceled());
    }
    EXPECT_EQ(ends, 0u) << "the abandoned reload ends nothing";
    EXPECT_EQ(log_.texts("Loading thread: "),
              std::vector<std::string>{"Loading thread: a task did not finish within 5 s of stopping; the thread is "
                                       "left behind"});

    // Releasing the hold lets the thread left behind finish; the hold's shared pointer keeps it
    // alive for that thread.
    hold->release.set_value();
    ASSERT_EQ(hold->left.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// The loading thread runs below the checks.
TEST_F(EngineTest, TheLoadingThreadIsNicerThanTheWorker)
{
    // -100 lies outside the niceness range, so reading it back would mean a task never ran.
    std::atomic<int> worker{-100}, loading{-100};
    std::optional<error_code> done;
    thread_.post(
        [&] {
            worker = thread_niceness();
            return error_code();
        },
        {});
    loader_.post(
        [&] {
            loading = thread_niceness();
            return error_code();
        },
        [&](const error_code& ec) { done = ec; });
    ASSERT_TRUE(run_until(main_, [&] { return done.has_value(); }));
    run_pending(main_);
    ASSERT_NE(worker.load(), -100);
    // The loading thread is loading_niceness steps nicer than the worker, capped at 19, the
    // largest niceness value.
    EXPECT_EQ(loading.load(), std::min(worker.load() + loading_niceness, 19));
}

TEST_F(EngineTest, CategoryWalk)
{
    write_patterns(dir_.file("gamble.nvs"), "gamble", {"alpha", "bravo"});
    write_patterns(dir_.file("gamble-white.nvs"), "whitelist_gamble", {"bravo"});
    write_patterns(dir_.file("porno.nvs"), "porno", {"bravo", "charlie"});
    write_patterns(dir_.file("malware-white.nvs"), "whitelist_malware", {"charlie"});
    write_patterns(dir_.file("black.nvs"), "black_list", {"delta"});
    write_patterns(dir_.file("weapon.nvs"), "weapon", {"delta"});
    write_patterns(dir_.file("odd.nvs"), "no_such_category", {"echo"});
    reload(dir_.path());

    struct row_t {
        const char* url;
        category_set_t mask;
        category_set_t expected;
    };
    // A whitelist clears only its own category: bravo loses gamble but keeps porno. An unknown
    // category name gives category_unspecified, and the mask removes any category outside it.
    const row_t rows[] = {
        {"http://alpha/", 0xFFFFFFFF, gamble},
        {"http://alpha/", 0, 0},
        {"http://alpha/", porno, 0},
        {"http://bravo/", 0xFFFFFFFF, porno},   // whitelisted for gamble only
        {"http://charlie/", 0xFFFFFFFF, porno}, // a malware whitelist says nothing of porno
        {"http://delta/", category_black_list, category_black_list},
        {"http://delta/", 0xFFFFFFFF, category_black_list | weapon},
        {"http://echo/", 0xFFFFFFFF, category_unspecified},
        {"http://echo/", ~category_unspecified, 0},
        {"http://foxtrot/", 0xFFFFFFFF, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.url) + " mask " + std::to_string(row.mask));
        EXPECT_EQ(check(row.url, row.mask), (report_t{row.expected, ""}));
    }
}

TEST_F(EngineTest, PiracyLegalUrlSurvivesALaterCategoryMatch)
{
    write_piracy(dir_.file("piracy.nvs"), "movies.example", "https://legal.example/film");
    write_patterns(dir_.file("black.nvs"), "black_list", {"movies"});
    write_patterns(dir_.file("black-white.nvs"), "whitelist_black_list", {"free"});
    reload(dir_.path());

    // The black_list match does not drop the piracy notice's legal URL; whitelisting "free"
    // removes black_list only; and masking piracy out removes the legal URL with it.
    EXPECT_EQ(check("http://movies.example/x"),
              (report_t{category_piracy | category_black_list, "https://legal.example/film"}));
    EXPECT_EQ(check("http://movies.example/free"), (report_t{category_piracy, "https://legal.example/film"}));
    EXPECT_EQ(check("http://movies.example/x", category_black_list), (report_t{category_black_list, ""}));
}

TEST_F(EngineTest, DatabasesOfACategoryAreTriedInPathOrder)
{
    // Both match; the one whose path sorts first decides, whatever the order of
    // creation or the placement of the objects in memory.
    write_piracy(dir_.file("b.nvs"), "movies.example", "https://b.example/");
    write_piracy(dir_.file("a.nvs"), "movies.example", "https://a.example/");
    write_piracy(dir_.file("c.nvs"), "movies.example", "https://c.example/");
    reload(dir_.path());
    // Repeated checks always get a.example, so the order does not depend on creation order or
    // memory placement.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(check("http://movies.example/").legal_url, "https://a.example/");
}

TEST_F(EngineTest, StoppingWithChecksQueuedCompletesEachOnceWithOperationCanceled)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    // The reload is not waited for, so the queued checks may be ahead of or behind it when the
    // stop comes.
    engine_.reload(dir_.path());
    constexpr int count = 100;
    std::map<int, std::vector<std::pair<report_t, error_code>>> calls;
    auto url = std::make_shared<url_t>("http://alpha/");
    for (int i = 0; i < count; ++i)
        engine_.check(url, 0xFFFFFFFF, [&calls, i](const report_t& r, const error_code& ec) {
            calls[i].push_back({r, ec});
        });
    thread_.stop();
    run_pending(main_);
    ASSERT_EQ(calls.size(), std::size_t(count));
    for (const auto& [i, c] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].second, thread_t::canceled());
    }
    // And after the stop, a check completes the same way.
    std::vector<error_code> late;
    // Once the worker has stopped, a new check is still answered, at once and with the cancel
    // error.
    engine_.check(url, 0xFFFFFFFF, [&](const report_t&, const error_code& ec) { late.push_back(ec); });
    run_pending(main_);
    EXPECT_EQ(late, std::vector<error_code>{thread_t::canceled()});
}

// A check cancelled while its task is still to run on the worker is answered
// with an empty report: the task may be writing its report at that very
// moment, so nothing of it is read.
TEST_F(EngineTest, CancelledCheckIsAnsweredWithAnEmptyReport)
{
    write_patterns(dir_.file("a.nvs"), "gamble", {"alpha"});
    reload(dir_.path());
    ASSERT_EQ(check("http://alpha/").categories, gamble);

    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    // This task blocks the worker until the gate opens, so the check's own task is queued behind
    // it.
    thread_.post(
        [gate] {
            gate.wait();
            return error_code();
        },
        {});
    std::vector<std::pair<report_t, error_code>> calls;
    auto handle = engine_.check(std::make_shared<url_t>("http://alpha/"), 0xFFFFFFFF,
                                [&](const report_t& r, const error_code& ec) {
                                    calls.push_back({r, ec});
                                });
    run_pending(main_); // hands both tasks to the held worker
    handle->cancel();
    // The check's task runs, and finds the URL, before the cancellation is
    // delivered.
    open.set_value();
    // Gives the worker time to run the check's task, and find the URL, before the main context
    // delivers the completion.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(run_until(main_, [&] { return !calls.empty(); }));
    run_pending(main_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, thread_t::canceled());
    // Even though the task found a match, the report delivered is empty.
    EXPECT_EQ(calls[0].first, report_t{});
}

TEST(EngineLifetimeTest, DestroyedEngineLeavesQueuedReloadsHarmless)
{
    boost::asio::io_context main;
    log_capture_t log;
    temp_dir_t dir;
    write_patterns(dir.file("a.nvs"), "gamble", {"alpha"});
    thread_t thread(main), loader(main);
    int signals = 0;
    {
        engine_t engine(thread, loader);
        engine.signal().connect([&](const engine_t&) { ++signals; });
        // The engine is destroyed with five reloads still queued on the loading thread.
        for (int i = 0; i < 5; ++i)
            engine.reload(dir.path());
    }
    // The reload tasks may run or find the state gone; their notices change nothing.
    std::optional<error_code> done;
    // An empty task posted after the reloads; once its completion arrives the test checks that no
    // notice reached the slot of the destroyed engine.
    loader.post({}, [&](const error_code& ec) { done = ec; });
    ASSERT_TRUE(run_until(main, [&] { return done.has_value(); }));
    run_pending(main);
    EXPECT_EQ(signals, 0);
}

} // namespace
} // namespace nv::nvs::async

/*
 * Checks io::mapped_file_t, which maps a whole file read-only and whose copies share one mapping.
 * Failures of open throw boost system_error: system calls keep their errno and begin the message
 * with the call's name, while refusal_t codes reject anything that is not a regular file, a file
 * writable by others and a file in a folder that others can write to without the sticky bit. Paths
 * are opened as given, following symbolic links, and a FIFO opening is raced against a timeout so
 * that a blocking open fails the test. changed() reports a different inode at the path, or none at
 * all, and the mapping keeps the old contents after a rename.
 */
#include "nvs/io/mapped_file.h"

#include "nvs/index/error.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/time_scale.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nv::nvs {
namespace {

using namespace std::chrono_literals;
using test::temp_dir_t;

std::chrono::milliseconds test_scaled(std::chrono::milliseconds limit)
{
    // The limit, stretched by the test support's time scale for slow builds.
    return nv::test::scaled(limit);
}

std::pair<boost::system::error_code, std::string> open_failure(const std::string& path)
{
    // Returns the thrown code and message, or an empty pair when the file opened.
    try {
        io::mapped_file_t::open(path);
    } catch (const boost::system::system_error& e) {
        return {e.code(), e.what()};
    }
    return {};
}

TEST(MappedFile, MapsTheWholeFile)
{
    temp_dir_t dir;
    test::write_text(dir.file("a"), "hello");
    const auto file = io::mapped_file_t::open(dir.file("a"));
    EXPECT_EQ(file.path(), dir.file("a"));
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(std::memcmp(file.data(), "hello", 5), 0);
    const auto copy = file; // NOLINT(performance-unnecessary-copy-initialization): copies share the mapping
    EXPECT_EQ(copy.data(), file.data());
}

TEST(MappedFile, SystemFailuresNameTheCall)
{
    temp_dir_t dir;
    test::write_text(dir.file("empty"), "");
    const struct {
        std::string path;
        int error;
        const char* call;
    } rows[] = {
        {dir.file("missing"), ENOENT, "open"},
        {dir.file("empty"), EINVAL, "mmap"}, // the system refuses a mapping of length 0
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto [code, what] = open_failure(row.path);
        EXPECT_EQ(code, boost::system::error_code(row.error, boost::system::system_category()));
        // The message must start with the failing call's name and a colon.
        EXPECT_EQ(what.substr(0, std::strlen(row.call) + 1), std::string(row.call) + ":");
    }
}

// The opening on a thread of its own, so that an opening that blocks fails
// the test instead of hanging it: after the limit the FIFO gets a writer,
// which lets the blocked opening go on.
boost::system::error_code open_failure_within(const std::string& path, std::chrono::milliseconds limit)
{
    // The lambda holds its own copy of path, because the thread may still run after a timeout.
    auto opening = std::async(std::launch::async, [path] { return open_failure(path).first; });
    if (opening.wait_for(limit) == std::future_status::ready)
        return opening.get();
    ADD_FAILURE() << "opening " << path << " blocked";
    // Opening for writing without blocking succeeds on a FIFO that a reader is waiting on, and
    // that lets the blocked open go on.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // The std::async future would block in its destructor anyway; waiting here lets get() return
    // the outcome the open reached after it was released.
    opening.wait();
    if (writer >= 0)
        ::close(writer);
    return opening.get();
}

TEST(MappedFile, OnlyRegularFilesThatNoOtherUserCanChangeAreOpened)
{
    // What the listing took for a database may be something else by the time
    // it is opened: each row is opened by path, as after such a swap.
    temp_dir_t dir;
    const std::string safe = dir.file("safe"), open = dir.file("open"), sticky = dir.file("sticky");
    // 0755 is writable only by its owner, 0777 by anyone without the sticky bit, and 01777 by
    // anyone with the sticky bit.
    for (const auto& [folder, mode] : {std::pair{safe, 0755}, {open, 0777}, {sticky, 01777}}) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode_t(mode)), 0);
        test::write_text(folder + "/db.nvs", "contents");
        ASSERT_EQ(::chmod((folder + "/db.nvs").c_str(), 0644), 0);
    }
    test::write_text(safe + "/everyone.nvs", "contents");
    // The write bit for others is set, so this file is refused.
    ASSERT_EQ(::chmod((safe + "/everyone.nvs").c_str(), 0646), 0);
    test::write_text(safe + "/group.nvs", "contents");
    // Group write alone is allowed; this file loads.
    ASSERT_EQ(::chmod((safe + "/group.nvs").c_str(), 0664), 0);
    // Opening a FIFO for reading can block until a writer appears, which is why every row goes
    // through open_failure_within.
    ASSERT_EQ(::mkfifo((safe + "/fifo.nvs").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((safe + "/dir.nvs").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/null", (safe + "/device.nvs").c_str()), 0);
    // The links are followed, so each row is judged by its target: into-sticky loads, while
    // into-open and to-everyone are refused for their targets.
    ASSERT_EQ(::symlink((safe + "/db.nvs").c_str(), (safe + "/link.nvs").c_str()), 0);
    ASSERT_EQ(::symlink((open + "/db.nvs").c_str(), (safe + "/into-open.nvs").c_str()), 0);
    ASSERT_EQ(::symlink((sticky + "/db.nvs").c_str(), (safe + "/into-sticky.nvs").c_str()), 0);
    ASSERT_EQ(::symlink((safe + "/everyone.nvs").c_str(), (safe + "/to-everyone.nvs").c_str()), 0);

    using io::refusal_t;
    const boost::system::error_code loads;
    const struct {
        std::string path;
        boost::system::error_code expected;
    } rows[] = {
        {safe + "/db.nvs", loads},
        {safe + "/group.nvs", loads},
        {safe + "/link.nvs", loads},
        {safe + "/into-sticky.nvs", loads},
        {sticky + "/db.nvs", loads},
        {safe + "/fifo.nvs", refusal_t::not_regular_file},
        {safe + "/dir.nvs", refusal_t::not_regular_file},
        {safe + "/device.nvs", refusal_t::not_regular_file},
        {safe + "/everyone.nvs", refusal_t::writable_by_others},
        {safe + "/to-everyone.nvs", refusal_t::writable_by_others},
        {open + "/db.nvs", refusal_t::folder_writable_by_others},
        {safe + "/into-open.nvs", refusal_t::folder_writable_by_others},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Five seconds, scaled, before an opening counts as blocked.
        EXPECT_EQ(open_failure_within(row.path, test_scaled(5000ms)), row.expected) << row.expected.message();
    }
    EXPECT_EQ(boost::system::error_code(refusal_t::not_regular_file).message(), "Not a regular file");
    EXPECT_EQ(boost::system::error_code(refusal_t::writable_by_others).message(), "Writable by others");
    EXPECT_EQ(boost::system::error_code(refusal_t::folder_writable_by_others).message(),
              "In a folder writable by others without the sticky bit");
}

TEST(MappedFile, FileOf4GiBIsAFormatError)
{
    // Sizes and offsets in a database are 32-bit; a sparse file costs no space.
    temp_dir_t dir;
    const std::string path = dir.file("huge.nvs");
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 1 << 32 bytes is one byte more than a 32-bit size can hold.
    const bool sized = ::ftruncate(::fileno(f), off_t(1) << 32) == 0;
    std::fclose(f);
    // Some file systems cannot make a sparse file of this size; the test is skipped there.
    if (!sized)
        GTEST_SKIP() << "no sparse 4 GiB file here";
    EXPECT_EQ(open_failure(path).first, make_error_code(error_t::bad_file_format));
}

TEST(MappedFile, ChangedOnlyWhenThePathNamesAnotherFile)
{
    temp_dir_t dir;
    const std::string path = dir.file("db.nvs");
    test::write_text(path, "first version");
    const auto file = io::mapped_file_t::open(path);
    EXPECT_FALSE(file.changed());

    // Rewritten in place: same inode, new size and time; not a change.
    test::write_text(path, "rewritten in place, longer than before");
    // Rewriting in place keeps the inode, so changed() stays false even though the size and time
    // differ.
    EXPECT_FALSE(file.changed());

    // Replaced by rename: another inode.
    test::write_text(dir.file("new"), "replacement");
    ASSERT_EQ(std::rename(dir.file("new").c_str(), path.c_str()), 0);
    // A rename puts another inode at the path.
    EXPECT_TRUE(file.changed());

    // Gone: counts as changed, without raising.
    const auto replaced = io::mapped_file_t::open(path);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // A path with nothing behind it counts as changed, and the call must not throw.
    EXPECT_NO_THROW(EXPECT_TRUE(replaced.changed()));
}

TEST(MappedFile, MappingOutlivesReplacementOfTheFile)
{
    temp_dir_t dir;
    const std::string path = dir.file("db.nvs");
    test::write_text(path, "old contents");
    const auto file = io::mapped_file_t::open(path);
    test::write_text(dir.file("new"), "new contents!");
    ASSERT_EQ(std::rename(dir.file("new").c_str(), path.c_str()), 0);
    // The mapping still shows the old inode's bytes after another file is renamed over the path.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), "old contents");
}

} // namespace
} // namespace nv::nvs

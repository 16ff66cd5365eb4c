// A load reports each file's outcome and log line in listing order, a bad file
// spoils only itself wherever it stands, and the loaded databases are the good
// ones.
#include "nvs/async/reload.h"
#include "nvs/file.h"
#include "nvs/lookup/snapshot.h"
#include "tests/support/nvs_database_spec.h"
#include "tests/support/nvs_engine_support.h"
#include "tests/support/nvs_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nv::nvs::async {
namespace {

using test::bytes_t;

// A database of `records` host keys of one run (sizes vary, so that the two
// threads finish their files at varying moments).
bytes_t host_database(const std::string& name, std::size_t records)
{
    bytes_t section;
    for (std::size_t i = 0; i < records; ++i) {
        section.insert(section.end(), {2, 0, 0});
        for (int b = 15; b >= 0; --b)
            section.push_back(b < 8 ? std::uint8_t(i >> (8 * b)) : 0);
    }
    return test::database({{4, section}}, name);
}

enum class fault_t { none, signature, magic, unreadable_entry };

const char* fault_name(fault_t f)
{
    switch (f) {
    case fault_t::none:
        return "none";
    case fault_t::signature:
        return "signature";
    case fault_t::magic:
        return "magic";
    case fault_t::unreadable_entry:
        return "directory entry";
    }
    return "?";
}

// The files of the directory in the order a listing gives them.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        out.push_back(entry.path().string());
    return out;
}

// What the load must log for a file, given its fault.
std::string expected_line(const std::string& path, fault_t fault, std::size_t records)
{
    const std::string quoted = "\"" + path + "\"";
    switch (fault) {
    case fault_t::none:
        return "NVS database loaded: " + quoted + " (gamble, " + std::to_string(records) + ")";
    case fault_t::signature:
        return "Cannot load NVS database " + quoted + ": Bad file signature";
    case fault_t::magic:
        return "Cannot load NVS database " + quoted + ": Bad file format";
    case fault_t::unreadable_entry:
        return "Cannot load NVS database " + quoted + ": Not a regular file";
    }
    return {};
}

// Writes `files` databases (every third one large), spoils the one at listing
// position `bad` with `fault`, loads the directory and checks every line and
// every loaded database.
void expect_only_the_bad_one_fails(std::size_t files, fault_t fault, std::size_t bad)
{
    SCOPED_TRACE(std::string(fault_name(fault)) + " at position " + std::to_string(bad) + " of " +
                 std::to_string(files));
    test::temp_dir_t dir;
    // Written under neutral names first; the listing order then decides
    // which one is spoiled, so that the bad one takes every position.
    std::map<std::string, std::size_t> records;
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t count = i % 3 == 0 ? 20000 : 40 + 7 * i;
        records[dir.file("f" + std::to_string(i) + ".nvs")] = count;
        test::write_file(dir.file("f" + std::to_string(i) + ".nvs"), host_database("gamble", count));
    }
    const auto order = listing(dir.path());
    ASSERT_EQ(order.size(), files);

    const std::string& victim = order[bad];
    if (fault == fault_t::unreadable_entry) {
        std::filesystem::remove(victim);
        std::filesystem::create_directory(victim);
    } else {
        auto image = host_database("gamble", records[victim]);
        image[fault == fault_t::magic ? 1 : image.size() / 2] ^= 0x20;
        test::write_file(victim, image);
    }

    test::log_capture_t log;
    loaded_t loaded;
    reload_databases(loaded, dir.path());

    std::vector<std::string> expected{"NVS databases load/reload: \"" + dir.path() + "\""};
    for (const auto& path : order)
        expected.push_back(expected_line(path, path == victim ? fault : fault_t::none, records[path]));
    expected.push_back("NVS databases load/reload end");
    std::vector<std::string> got;
    for (const auto& line : log.lines())
        got.push_back(line.text);
    EXPECT_EQ(got, expected);

    EXPECT_EQ(loaded.files.size(), files - 1);
    std::size_t keys = 0;
    for (const auto& file : loaded.files) {
        EXPECT_NE(file->path(), victim);
        EXPECT_EQ(file->record_count(), records[file->path()]);
        keys += records[file->path()];
    }
    EXPECT_EQ(snapshot_t(loaded.files).filter().key_count(), keys);
}

TEST(ReloadOrder, ABadFileInEachPositionSpoilsOnlyItselfAndLinesKeepTheListingOrder)
{
    for (const fault_t fault : {fault_t::signature, fault_t::magic, fault_t::unreadable_entry})
        for (std::size_t bad = 0; bad < 7; ++bad)
            expect_only_the_bad_one_fails(7, fault, bad);
}

TEST(ReloadOrder, ManyFilesKeepTheirOrderToo)
{
    for (const std::size_t bad : {0, 15, 16, 17, 40})
        expect_only_the_bad_one_fails(41, fault_t::signature, bad);
}

// A stopping engine abandons its reload: no further file is opened.
TEST(ReloadOrder, AnAbandonedReloadOpensNoFurtherFile)
{
    test::temp_dir_t dir;
    for (int i = 0; i < 3; ++i)
        test::write_file(dir.file("f" + std::to_string(i) + ".nvs"), host_database("gamble", 10));
    for (const bool abandon : {true, false}) {
        SCOPED_TRACE(abandon ? "abandoned" : "not abandoned");
        test::log_capture_t log;
        const std::atomic<bool> flag{abandon};
        loaded_t loaded;
        EXPECT_EQ(reload_databases(loaded, dir.path(), &flag), !abandon);
        EXPECT_EQ(loaded.files.size(), abandon ? 0u : 3u);
        EXPECT_EQ(log.texts("NVS database loaded: ").size(), abandon ? 0u : 3u);
    }
}

} // namespace
} // namespace nv::nvs::async

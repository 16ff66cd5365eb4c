/*
 * Builds database images section by section, keyed by section type number, and checks what opening
 * them accepts and what the readers of file_t then expose. The layout tests pass each image to
 * test::open_bytes_error or test::open_error and compare the error code, so a single wrong size,
 * count or offset in a section must give bad_file_format. The other tests write an image to a
 * temporary folder, open it as file_t and look at its patterns, URL groups, IPv6 network groups,
 * legal notices and record count. Notices are built as raw deflate blobs and checked against size
 * bounds and a compression bomb.
 */
#include "nvs/file.h"
#include "nvs/index/error.h"
#include "nvs/write/writer.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/time_scale.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>

namespace nv::nvs {
namespace {

using test::bytes_t;
using test::temp_dir_t;

// The code every rejected layout in these tables is compared with; ok, a default error code,
// stands for an image that opens.
const auto bad_format = make_error_code(error_t::bad_file_format);
const boost::system::error_code ok;

// Only the length matters to the size checks; the byte value is zero unless given.
bytes_t filled(std::size_t n, std::uint8_t value = 0)
{
    return bytes_t(n, value);
}

// A type 4 or 5 record head: level, depth, key made of one repeated byte.
bytes_t url_record(std::uint8_t level, std::uint16_t depth, std::uint8_t key_byte)
{
    // level and depth come first, then the resize pads the record to 19 bytes with key_byte, the
    // same 19-byte records that give four records for 19 * 4 bytes in the record count test.
    bytes_t r;
    index::put8(r, level);
    index::put16(r, depth);
    r.resize(19, key_byte);
    return r;
}

bytes_t params_record(std::uint8_t level, std::uint16_t depth, std::uint8_t key_byte, std::uint32_t offset,
                      std::uint32_t lists)
{
    // Appends an offset and a count of lists to the 19-byte head, 27 bytes in all, so a 28-byte
    // type 5 section is no whole number of records.
    bytes_t r = url_record(level, depth, key_byte);
    index::put32(r, offset);
    index::put32(r, lists);
    return r;
}

bytes_t concat(std::initializer_list<bytes_t> parts)
{
    // Joins the parts in the order given.
    bytes_t out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

using test::legal_section;

TEST(Readers, SectionChecksAsATable)
{
    temp_dir_t dir;
    // The count byte says 2 but only one group follows: prefix length 64, a 32-bit key count of 1
    // and 16 key bytes. The "trailing bytes" row swaps the count for 1 and appends 3 bytes, which
    // is accepted.
    const bytes_t one_group = concat({{2, 64},
                                      [] {
                                          bytes_t b;
                                          index::put32(b, 1);
                                          return b;
                                      }(),
                                      filled(16, 7)});
    // A byte 1 and then 16 bytes, 17 bytes in all, so a type 5 offset of 17 points at the end of
    // type 0.
    const bytes_t list_1 = concat({{1}, filled(16, 3)});
    const struct {
        const char* what;
        std::map<unsigned, bytes_t> sections;
        boost::system::error_code expected;
    } rows[] = {
        {"all absent", {}, ok},
        {"type 1 ab, zero, zero", {{1, test::bytes_of(std::string_view("ab\0\0", 4))}}, ok},
        {"type 1 ab without zero", {{1, test::bytes_of("ab")}}, bad_format},
        {"type 2 of 8 bytes", {{2, filled(8)}}, ok},
        {"type 2 of 6 bytes", {{2, filled(6)}}, bad_format},
        {"type 3 of 32 bytes", {{3, filled(32)}}, ok},
        {"type 3 of 17 bytes", {{3, filled(17)}}, bad_format},
        {"type 4 of 38 bytes", {{4, filled(38)}}, ok},
        {"type 4 of 39 bytes", {{4, filled(39)}}, bad_format},
        {"type 5 of 28 bytes", {{5, filled(28)}}, bad_format},
        {"type 6 of 10 bytes", {{6, filled(10)}}, ok},
        {"type 6 of 9 bytes", {{6, filled(9)}}, bad_format},
        {"type 7 count 2, one group", {{7, one_group}}, bad_format},
        {"type 7 count 1, trailing bytes",
         {{7, concat({{1}, bytes_t(one_group.begin() + 1, one_group.end()), filled(3)})}},
         ok},
        {"type 7 group head of 4 bytes", {{7, bytes_t{1, 64, 0, 0, 0}}}, bad_format},
        {"type 7 count 0", {{7, bytes_t{0}}}, ok},
        {"type 5 list count 0, type 0 absent", {{5, params_record(1, 0, 9, 0, 0)}}, ok},
        {"type 5 list at the end of type 0", {{0, list_1}, {5, params_record(1, 0, 9, 17, 1)}}, bad_format},
        {"type 5 list, type 0 absent", {{5, params_record(1, 0, 9, 0, 1)}}, bad_format},
        {"type 5 one list fits", {{0, list_1}, {5, params_record(1, 0, 9, 0, 1)}}, ok},
        {"type 5 two lists, one fits", {{0, list_1}, {5, params_record(1, 0, 9, 0, 2)}}, bad_format},
        {"type 5 list count 0xFFFFFFFF", {{0, list_1}, {5, params_record(1, 0, 9, 0, 0xFFFFFFFFu)}}, bad_format},
        {"type 8 of 3 bytes", {{8, filled(3)}}, bad_format},
        {"type 8 count 0", {{8, filled(4)}}, ok},
        {"type 8 directory past the end",
         {{8,
           [] {
               // Count 1 with the section cut to 15 bytes, so the directory runs past the end.
               bytes_t b;
               index::put32(b, 1);
               b.resize(15);
               return b;
           }()}},
         bad_format},
        {"type 8 blob offset past the end",
         {{8,
           [] {
               // Count 1, then the words 0, 13 and 0; the 13 is the offset that the row's name
               // says lies past the end of this 16-byte section.
               bytes_t b;
               index::put32(b, 1);
               index::put32(b, 0);
               index::put32(b, 13);
               index::put32(b, 0);
               return b;
           }()}},
         bad_format},
        {"type 8 blob length past the end",
         {{8,
           [] {
               // Differs from the row above only in an offset of 12 and a length of 1, so here it
               // is the length that reaches past the end.
               bytes_t b;
               index::put32(b, 1);
               index::put32(b, 0);
               index::put32(b, 12);
               index::put32(b, 1);
               return b;
           }()}},
         bad_format},
        {"type 8 L = 0", {{8, legal_section({{100, {}}})}}, ok},
        {"type 8 garbage", {{8, legal_section({{100, bytes_t{0xFF, 0xFF, 0xFF}}})}}, bad_format},
        {"type 8 final block", {{8, legal_section({{100, test::deflate_raw("{}", true)}})}}, bad_format},
    };
    // Each row is written alone into the same folder; SCOPED_TRACE names the row whose code
    // differs.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(test::open_bytes_error(dir, test::database(row.sections)), row.expected);
    }
}

TEST(Readers, PatternsIncludeTheEmptyOne)
{
    temp_dir_t dir;
    // "ab\0\0" holds two patterns: "ab", ended by the first zero, and an empty one, ended by the
    // second.
    test::write_file(dir.file("p.nvs"), test::database({{1, test::bytes_of(std::string_view("ab\0\0", 4))}}));
    const file_t file(dir.file("p.nvs"));
    const auto& patterns = file.patterns().patterns();
    ASSERT_EQ(patterns.size(), 2u);
    EXPECT_EQ(patterns[0], "ab");
    EXPECT_EQ(patterns[1], "");
    const auto section = file.content().section(index::content_t::type_t::patterns);
    // The empty pattern's data points into the section itself, at byte 3 where the second zero is,
    // so offset_of can place it inside the file.
    EXPECT_EQ(file.content().offset_of(patterns[1].data()), file.content().offset_of(section->data) + 3);
    // The empty pattern counts as a record too.
    EXPECT_EQ(file.record_count(), 2u);
}

TEST(Readers, ThirdRunWithARepeatedPairIsUnreachableButCounted)
{
    temp_dir_t dir;
    // Six type 4 records at depth 0: levels 2, 2, 3, then three more of level 2 with keys 3, 4 and
    // 5.
    const bytes_t section = concat({url_record(2, 0, 1), url_record(2, 0, 2), url_record(3, 0, 1), url_record(2, 0, 3),
                                    url_record(2, 0, 4), url_record(2, 0, 5)});
    test::write_file(dir.file("u.nvs"), test::database({{4, section}}));
    const file_t file(dir.file("u.nvs"));
    const auto& groups = file.urls().groups();
    // Groups are keyed by level, so there are two; level 2 keeps only its first run of keys 1 and
    // 2, and the later run of level 2 cannot be reached through groups().
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups.at(2).size(), 1u);
    const auto run = groups.at(2).at(0);
    EXPECT_EQ(run.count, 2u);
    EXPECT_EQ(index::record_key(run.first)[0], 1);
    EXPECT_EQ(groups.at(3).at(0).count, 1u);
    // Yet size() and record_count() both count all six records.
    EXPECT_EQ(file.urls().size(), 6u);
    EXPECT_EQ(file.record_count(), 6u);
}

TEST(Readers, RecordCountAddsEverySearchableRecord)
{
    temp_dir_t dir;
    // Type 7 with count 2: groups of prefix length 48 holding 2 and 3 keys, each key 16 bytes.
    bytes_t groups{2};
    for (std::uint32_t keys : {2u, 3u}) {
        index::put8(groups, 48);
        index::put32(groups, keys);
        groups.resize(groups.size() + 16 * keys, 0);
    }
    // A single zero byte, the type 0 section that the first type 5 record's one list at offset 0
    // points into.
    const bytes_t list_0{0};
    test::write_file(dir.file("c.nvs"),
                     test::database({{0, list_0},
                                     {1, test::bytes_of(std::string_view("a\0b\0c\0", 6))},
                                     {2, filled(8)},
                                     {3, filled(48)},
                                     {4, filled(19 * 4)},
                                     {5, concat({params_record(0, 0, 0, 0, 1), params_record(0, 0, 1, 0, 0)})},
                                     {6, filled(5 * 5)},
                                     {7, groups},
                                     {8, legal_section({{1, test::deflate_raw("{}")}})}}));
    const file_t file(dir.file("c.nvs"));
    // Per type: 3 patterns, 2 from 8 bytes, 3 from 48, 4 records of 19 bytes, 2 type 5 records, 5
    // from 25 bytes and the 2 + 3 keys of type 7; type 0 and the notices add nothing.
    EXPECT_EQ(file.record_count(), 3u + 2 + 3 + 4 + 2 + 5 + (2 + 3));
    ASSERT_EQ(file.ipv6_networks().groups().size(), 2u);
    EXPECT_EQ(file.ipv6_networks().groups()[1].count, 3u);
    // The groups keep the order of the section.
    EXPECT_EQ(file.ipv6_networks().groups()[0].prefix_length, 48);
}

TEST(Readers, NoticesSkipEmptyKeepTheLastDuplicateAndInflateWhole)
{
    temp_dir_t dir;
    // Longer than one output step of the inflater; its legal URL is short.
    std::string long_notice = "{\"legalURL\":\"https://example.com/\",\"text\":\"";
    while (long_notice.size() < 10000)
        long_notice += "abcdefghij" + std::to_string(long_notice.size());
    long_notice += "\"}";
    // Key 7 appears twice and key 9 has an empty blob.
    test::write_file(dir.file("l.nvs"), test::database({{8, legal_section({{7, test::deflate_raw("first")},
                                                                           {9, {}},
                                                                           {7, test::deflate_raw("second")},
                                                                           {11, test::deflate_raw(long_notice)}})}},
                                                       "piracy"));
    const file_t file(dir.file("l.nvs"));
    const auto& info = file.legal_info();
    // Two notices: key 9 is skipped for being empty, and the second blob for key 7 replaces the
    // first.
    EXPECT_EQ(info.notices().size(), 2u);
    ASSERT_TRUE(info.find(7));
    EXPECT_EQ(*info.find(7), "second");
    EXPECT_FALSE(info.find(9));
    ASSERT_TRUE(info.find(11));
    EXPECT_EQ(*info.find(11), long_notice);
    // The URL comes from the "legalURL" field of the long notice.
    EXPECT_EQ(file.legal_url(11), "https://example.com/");
    // Notices are not searchable records.
    EXPECT_EQ(file.record_count(), 0u);
}

TEST(Readers, NoticeExactlyFillingOutputStepsIsWhole)
{
    // Lengths at and next to 4096 and 8192, so that a text ending exactly on such a multiple is
    // covered.
    for (std::size_t size : {4095u, 4096u, 4097u, 8192u}) {
        SCOPED_TRACE(size);
        std::string text(size, 'x');
        // A letter at every seventh byte keeps the text from being one repeated byte.
        for (std::size_t i = 0; i < size; i += 7)
            text[i] = char('a' + i % 26);
        const auto blob = test::deflate_raw(text);
        // inflate_notice is called directly on the raw deflate blob and its size.
        EXPECT_EQ(index::inflate_notice(blob.data(), std::uint32_t(blob.size())), text);
    }
}

// A notice text of exactly `size` bytes whose "legalURL" is `url`.
std::string notice_of_size(const std::string& url, std::size_t size)
{
    std::string text = "{\"legalURL\":\"" + url + "\",\"text\":\"";
    text.resize(size - 2, 'x');
    return text + "\"}";
}

TEST(Readers, NoticesAndLegalUrlsAreBounded)
{
    temp_dir_t dir;
    const std::string url_at_bound = "https://store.example/" + std::string(index::max_legal_url_size - 22, 'a');
    ASSERT_EQ(url_at_bound.size(), index::max_legal_url_size);
    const struct {
        const char* what;
        bytes_t blob;
        boost::system::error_code expected;
        std::string legal_url; // when loaded
    } rows[] = {
        {"notice at the bound", test::deflate_raw(notice_of_size("https://s.example/", index::max_notice_size)), ok,
         "https://s.example/"},
        {"notice a byte past it", test::deflate_raw(notice_of_size("https://s.example/", index::max_notice_size + 1)),
         bad_format, ""},
        {"legal URL at the bound", test::deflate_raw("{\"legalURL\":\"" + url_at_bound + "\"}"), ok, url_at_bound},
        {"legal URL a byte past it", test::deflate_raw("{\"legalURL\":\"" + url_at_bound + "b\"}"), bad_format, ""},
        {"long text that is no JSON", test::deflate_raw(std::string(index::max_legal_url_size * 2, 'x')), ok, ""},
    };
    // Every row overwrites the same path, so each open sees only that row's notice.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.file("notice.nvs");
        test::write_file(path, test::database({{8, legal_section({{0, row.blob}})}}, "piracy"));
        EXPECT_EQ(test::open_error(path), row.expected);
        // legal_url is only checked for rows that load; a notice that is no JSON loads with an
        // empty URL.
        if (!row.expected) {
            EXPECT_EQ(file_t(path).legal_url(0), row.legal_url);
        }
    }
}

TEST(Readers, NoticeOfAQuarterGigabyteOfZerosFailsWithoutInflatingIt)
{
    temp_dir_t dir;
    // 256 << 20 bytes of zeros, a quarter gigabyte, which deflate to under 1 MiB as asserted next.
    const bytes_t bomb = test::deflate_zeros(std::size_t(256) << 20);
    ASSERT_LT(bomb.size(), 1u << 20);
    test::write_file(dir.file("bomb.nvs"), test::database({{8, legal_section({{0, bomb}})}}, "piracy"));
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::open_error(dir.file("bomb.nvs")), bad_format);
    const auto took = std::chrono::steady_clock::now() - start;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Inflating it whole would take a quarter of a gigabyte and seconds.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kB more at the peak";
    // scaled lets slow builds stretch the 500 ms bound.
    EXPECT_LT(took, nv::test::scaled(std::chrono::milliseconds(500)));
}

TEST(Readers, EntriesSharingABlobShareItsLegalUrl)
{
    // Three keys, one blob: the directory's offsets all name the same bytes.
    const bytes_t blob = test::deflate_raw("{\"legalURL\":\"https://s.example/\"}");
    bytes_t section;
    index::put32(section, 3);
    for (std::uint32_t key : {5u, 6u, 7u})
        index::put32(section, key);
    for (int i = 0; i < 3; ++i)
        index::put32(section, 4 + 24);
    index::put32(section, std::uint32_t(blob.size()));
    section.insert(section.end(), blob.begin(), blob.end());
    temp_dir_t dir;
    test::write_file(dir.file("s.nvs"), test::database({{8, section}}, "piracy"));
    const file_t file(dir.file("s.nvs"));
    // One notice per directory entry, three in all, although all three share one blob.
    EXPECT_EQ(file.legal_info().notices().size(), 3u);
    for (std::uint32_t key : {5u, 6u, 7u})
        EXPECT_EQ(file.legal_url(key), "https://s.example/") << key;
    // Key 8 has no entry, so its URL is empty.
    EXPECT_EQ(file.legal_url(8), "");
}

} // namespace
} // namespace nv::nvs

// nvs-tool as a process: the commands users run, their messages and exit statuses.
#include "nvs/file.h"
#include "nvs/index/cursor.h"
#include "nvs/index/keys.h"
#include "nvs/write/dsa_key.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace nv::nvs {
namespace {

using test::temp_dir_t;

// Each call starts a separate nvs-tool process; the tests then read its exit status and the text
// it wrote to standard output and standard error.
nv::test::process_result_t tool(std::vector<std::string> args)
{
    return nv::test::run_program("nvs-tool", args);
}

// Writes each key byte in order as two lowercase hex digits, the form the records dump shows; for
// example, bytes 0x0a, 0xff give "0aff". The three-byte buffer holds the two digits and snprintf's
// terminating NUL.
std::string hex(const index::md5_key_t& key)
{
    std::string out;
    char b[3];
    for (const auto byte : key) {
        std::snprintf(b, sizeof b, "%02x", byte);
        out += b;
    }
    return out;
}

// Any stat failure counts as absent, so a path that cannot be examined reads the same as one that
// does not exist.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Builds the source with the test key; expects success.
std::string build(const temp_dir_t& dir, std::string_view source, const std::string& name = "db")
{
    // With the default name, every call writes db.txt and db.nvs in the same directory, so a
    // second call replaces both files. BuildReplacesTheOutputByRename relies on this.
    const std::string src = dir.file(name + ".txt"), out = dir.file(name + ".nvs");
    test::write_text(src, source);
    const auto r = tool({"build", "--key", test::test_private_key_path(), src, out});
    // This is EXPECT rather than ASSERT, so a failed build still returns the path, and the
    // caller's next use of the file fails in its own way.
    EXPECT_EQ(r.exit_status, 0) << nv::test::describe(r);
    return out;
}

// Finds a record by level, then by depth, then by a linear scan of that run's count records, each
// record_size bytes from first. Returns nullptr if the level or the depth has no run, or if no
// record's key equals key.
const std::uint8_t* find_url_record(const index::url_t& reader, unsigned level, unsigned depth,
                                    const index::md5_key_t& key)
{
    const auto groups = reader.groups();
    const auto l = groups.find(level);
    if (l == groups.end())
        return nullptr;
    const auto d = l->second.find(depth);
    if (d == l->second.end())
        return nullptr;
    for (std::uint32_t i = 0; i < d->second.count; ++i) {
        // i is widened to size_t before the multiply, so the byte offset of a late record in a
        // large run is computed in size_t.
        const auto* r = d->second.first + std::size_t(i) * reader.record_size();
        if (std::equal(key.begin(), key.end(), index::record_key(r)))
            return r;
    }
    return nullptr;
}

TEST(NvsTool, KeygenBuildDumpVerifyAsDocumented)
{
    temp_dir_t dir;
    const std::string priv = dir.file("my-private.pem"), pub = dir.file("my-public.pem");
    auto r = tool({"keygen", priv, pub});
    ASSERT_EQ(r.exit_status, 0) << nv::test::describe(r);

    // Standard PEM of the expected sizes, the private part readable only by its owner.
    const auto key = index::dsa_key_t::read_private_pem(priv);
    EXPECT_EQ(key.p_bits(), 512);
    EXPECT_EQ(key.q_bits(), 160);
    EXPECT_EQ(EVP_PKEY_eq(index::dsa_key_t::read_public_pem(pub).pkey(), key.pkey()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    // Only the permission bits are compared; file type bits are masked off with 0777.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The cross-check with the openssl command line is skipped when that program is not installed.
    if (exists("/usr/bin/openssl")) {
        nv::test::process_options_t o;
        o.program = "/usr/bin/openssl";
        o.argv = {"openssl", "dsa", "-in", priv, "-text", "-noout"};
        const auto text = nv::test::run_process(o);
        EXPECT_EQ(text.exit_status, 0) << nv::test::describe(text);
        EXPECT_NE(text.out.find("Private-Key: (512 bit)"), std::string::npos) << text.out;
    }
    // Never over an existing key.
    r = tool({"keygen", priv, dir.file("other.pem")});
    // Status 1 and a "File exists" message. The public key path must not appear either, so keygen
    // refuses before it writes anything.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.file("other.pem")));

    // Gives two records: the url line and the pattern line. The name and date lines set header
    // fields and are not counted.
    const std::string source = "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\npattern jackpot\n";
    test::write_text(dir.file("gamble.txt"), source);

    // Signed with the new key: the daemon (built with the test key) refuses it.
    r = tool({"build", "--key", priv, dir.file("gamble.txt"), dir.file("mine.nvs")});
    ASSERT_EQ(r.exit_status, 0) << nv::test::describe(r);
    r = tool({"verify", dir.file("mine.nvs")});
    EXPECT_EQ(r.exit_status, 1);
    // Verify checks only against the test key, so any other signer gives this exact single-line
    // error.
    EXPECT_EQ(r.err, dir.file("mine.nvs") + ": Bad file signature\n");

    // Signed with the test key: accepted.
    const std::string good = build(dir, source, "gamble");
    r = tool({"verify", good});
    EXPECT_EQ(r.exit_status, 0) << nv::test::describe(r);
    EXPECT_EQ(r.out, good + ": OK, 2 records\n");
    EXPECT_EQ(r.err, "");

    r = tool({"dump", good});
    EXPECT_EQ(r.exit_status, 0) << nv::test::describe(r);
    // Without --records, dump prints only the header fields and the section table. Here that is
    // patterns as section 1 with its one record, urls as section 4, and gamble as category bit 5.
    for (const char* line :
         {"date: 2026-01-15 12:00:00\n", "name: \"gamble\"\n", "category: gamble (bit 5)\n", "whitelist: no\n",
          "records: 2\n", "section 1 (patterns): offset ", ", 1 records\n", "section 4 (urls): offset "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in\n" << r.out;
    // Record contents, such as the pattern text, appear only with --records.
    EXPECT_EQ(r.out.find("jackpot"), std::string::npos);
    r = tool({"dump", "--records", good});
    EXPECT_NE(r.out.find("\"jackpot\""), std::string::npos) << r.out;
    // A host of two labels with no path is listed at level 2, depth 0, under the MD5 of the host
    // text.
    EXPECT_NE(r.out.find("level 2 depth 0 key " + hex(index::md5_of("casino.example"))), std::string::npos) << r.out;
}

TEST(NvsTool, VerifyReportsEachFileAndFailsIfAnyIsBad)
{
    temp_dir_t dir;
    // Three records: two urls and one ipv4. This matches the "OK, 3 records" expected below.
    const std::string good = build(dir, "name porno\nurl a.example\nurl b.example\nipv4 192.0.2.1\n");
    // An empty file fails when it is mapped (a zero-length mmap gives EINVAL), before any format
    // check.
    test::write_text(dir.file("empty.nvs"), "");
    test::write_file(dir.file("short.nvs"), test::bytes_t(57, 0));
    auto corrupt = test::database({{2, test::bytes_t{1, 2, 3, 4}}});
    // Flipping one bit at offset 20 of a file that is otherwise well formed must be reported as a
    // signature failure, not a format failure.
    corrupt[20] ^= 0x10;
    test::write_file(dir.file("corrupt.nvs"), corrupt);

    const struct {
        std::string path;
        std::string message; // empty: good
    } rows[] = {
        {good, ""},
        {dir.file("empty.nvs"), "mmap: Invalid argument"},
        {dir.file("missing.nvs"), "open: No such file or directory"},
        {dir.file("short.nvs"), "Bad file format"},
        {dir.file("corrupt.nvs"), "Bad file signature"},
    };
    // Gathers the paths in row order for the combined run below.
    std::vector<std::string> all;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        all.push_back(row.path);
        const auto r = tool({"verify", row.path});
        if (row.message.empty()) {
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.out, row.path + ": OK, 3 records\n");
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, row.path + ": " + row.message + "\n");
        }
    }
    // The same good file named twice still succeeds.
    const auto r = tool({"verify", good, good});
    EXPECT_EQ(r.exit_status, 0);
    // An immediately invoked lambda builds the argument list: "verify" followed by every path from
    // the table.
    const auto mixed = tool([&] {
        std::vector<std::string> a{"verify"};
        a.insert(a.end(), all.begin(), all.end());
        return a;
    }());
    // One bad file makes the whole run fail. The good file is still reported on standard output,
    // and each of the four bad files gets one error line.
    EXPECT_EQ(mixed.exit_status, 1);
    EXPECT_EQ(mixed.out, good + ": OK, 3 records\n");
    EXPECT_EQ(std::count(mixed.err.begin(), mixed.err.end(), '\n'), 4);
    // With no file given, the status is 2, apart from the status 1 used for bad files.
    EXPECT_EQ(tool({"verify"}).exit_status, 2);
}

TEST(NvsTool, EntriesAreReadAsTheDaemonReadsUrls)
{
    temp_dir_t dir;
    // The expected keys below show the normalisation. The host is lowercased, %20 is decoded to a
    // space, and a Punycode label becomes UTF-8. Level is the number of host labels (0 for a path
    // alone). Depth is the byte length of the decoded path, for example "/a b" is 4 and
    // "/only/a/path" is 12.
    const std::string out = build(dir, "# comment\n"
                                       "name black_list\n"
                                       "url ExAmple.COM/a%20b\n"
                                       "url xn--bcher-kva.example\n"
                                       "url /only/a/path\n"
                                       "url one.two.three.example/\n"
                                       "address 192.0.2.10/admin\n"
                                       "address [2001:db8::1]\n"
                                       "params search.example/find q=casino&lang=en q=poker\n"
                                       "params plain.example\n");
    const file_t file(out);
    const auto& urls = file.urls();
    EXPECT_TRUE(find_url_record(urls, 2, 4, index::md5_of("example.com/a b")));
    EXPECT_TRUE(find_url_record(urls, 2, 0,
                                index::md5_of("b\xc3\xbc"
                                              "cher.example")));
    EXPECT_TRUE(find_url_record(urls, 0, 12, index::md5_of("/only/a/path")));
    EXPECT_TRUE(find_url_record(urls, 4, 1, index::md5_of("one.two.three.example/")));
    // An IPv4 address entry is hashed as its four raw address bytes followed by the path: 4 + 6 =
    // 10 bytes, filed at level 255 with depth 6 for "/admin".
    EXPECT_TRUE(find_url_record(urls, 255, 6, index::md5_of(std::string_view("\xc0\x00\x02\x0a/admin", 10))));
    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A bracketed IPv6 entry is hashed over its 16 raw bytes and filed at level 254.
    EXPECT_TRUE(find_url_record(urls, 254, 0, index::md5_of(std::span<const std::uint8_t>(v6))));
    // Six entries: params lines go to the separate urls_with_params index.
    EXPECT_EQ(urls.size(), 6u);

    const auto& with_params = file.urls_with_params();
    const auto* r = find_url_record(with_params, 2, 5, index::md5_of("search.example/find"));
    ASSERT_TRUE(r);
    // In a params record, the 32-bit value at offset 23 counts the alternative lists, and the one
    // at offset 19 is the offset of those lists in the params section.
    ASSERT_EQ(index::load32(r + 23), 2u); // two alternative lists
    const auto params = file.content().section(index::content_t::type_t::params);
    ASSERT_TRUE(params);
    const std::uint8_t* list = params->data + index::load32(r + 19);
    // Each list is a count byte followed by one 16-byte MD5 per parameter. The second list's count
    // therefore sits at 1 + 2 × 16 = 33, and its hash at 34.
    ASSERT_EQ(list[0], 2);
    const auto q = index::md5_of("q=casino"), lang = index::md5_of("lang=en");
    EXPECT_TRUE(std::equal(q.begin(), q.end(), list + 1));
    EXPECT_TRUE(std::equal(lang.begin(), lang.end(), list + 17));
    ASSERT_EQ(list[33], 1);
    const auto poker = index::md5_of("q=poker");
    EXPECT_TRUE(std::equal(poker.begin(), poker.end(), list + 34));
    const auto* plain = find_url_record(with_params, 2, 0, index::md5_of("plain.example"));
    ASSERT_TRUE(plain);
    // A params line with no parameters gets a record with zero lists.
    EXPECT_EQ(index::load32(plain + 23), 0u);
    // 6 urls + 2 params = 8.
    EXPECT_EQ(file.record_count(), 8u);
}

TEST(NvsTool, RecordsAreSortedIntoOneRunPerLevelAndDepth)
{
    temp_dir_t dir;
    std::string source = "name gamble\n";
    // Interleaved levels and depths in the source.
    for (int i = 0; i < 20; ++i)
        source += "url h" + std::to_string(i) + (i % 2 ? ".example/x\n" : ".a.example\n");
    for (int i = 0; i < 10; ++i)
        source += "ipv4 10.0." + std::to_string(9 - i) + ".1\nipv4 10.1." + std::to_string(9 - i) + ".0/24\n";
    source += "ipv6 2001:db8::/32\nipv6 2001:db8:1::/48\nipv6 2001:db9::/32\nipv6 ::1\nipv6 ::2\n";
    const file_t file(build(dir, source));
    const auto& groups = file.urls().groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at(2).at(2).count, 10u);
    EXPECT_EQ(groups.at(3).at(0).count, 10u);
    for (const auto& [level, depths] : groups)
        for (const auto& [depth, run] : depths)
            for (std::uint32_t i = 1; i < run.count; ++i)
                EXPECT_LT(
                    std::memcmp(index::record_key(run.first + 19 * (i - 1)), index::record_key(run.first + 19 * i), 16),
                    0);
    for (std::uint32_t i = 1; i < file.ipv4_hosts().size(); ++i)
        EXPECT_LT(index::load32(file.ipv4_hosts().record(i - 1)), index::load32(file.ipv4_hosts().record(i)));
    for (std::uint32_t i = 1; i < file.ipv4_networks().size(); ++i)
        EXPECT_LT(index::load32(file.ipv4_networks().record(i - 1)), index::load32(file.ipv4_networks().record(i)));
    // Two /32 networks and one /48 network give two prefix groups, with the /48 group first. The
    // plain hosts ::1 and ::2 go to ipv6_hashes instead.
    const auto& nets6 = file.ipv6_networks().groups();
    ASSERT_EQ(nets6.size(), 2u);
    EXPECT_EQ(nets6[0].prefix_length, 48); // longer prefixes first
    EXPECT_EQ(nets6[1].count, 2u);
    EXPECT_EQ(file.ipv6_hashes().size(), 2u);
    // 20 urls + 10 IPv4 hosts + 10 IPv4 networks + 3 IPv6 networks + 2 IPv6 hosts.
    EXPECT_EQ(file.record_count(), 20u + 20u + 3u + 2u);
}

TEST(NvsTool, NoticesAreKeyedByRecordOffsetAndStayUnfinished)
{
    temp_dir_t dir;
    const file_t file(build(dir, "name piracy\n"
                                 "url films.example/\nnotice https://store.example/films?a=\"1\"\n"
                                 "pattern warez\nnotice-json {\"legalURL\": 5}\n"
                                 "url other.example\n"));
    const auto* r = find_url_record(file.urls(), 2, 1, index::md5_of("films.example/"));
    ASSERT_TRUE(r);
    // A notice is looked up by the content offset of the record that the preceding line produced.
    const auto notice = file.legal_info().find(file.content().offset_of(r));
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "{\"legalURL\":\"https://store.example/films?a=\\\"1\\\"\"}");
    const auto& pattern = file.patterns().patterns().at(0);
    ASSERT_TRUE(file.legal_info().find(file.content().offset_of(pattern.data())));
    EXPECT_EQ(*file.legal_info().find(file.content().offset_of(pattern.data())), "{\"legalURL\": 5}");
    // other.example has no notice line, so there are only two.
    EXPECT_EQ(file.legal_info().notices().size(), 2u);
}

TEST(NvsTool, BadSourceLinesAreRefusedWithFileAndLine)
{
    temp_dir_t dir;
    const struct {
        const char* source;
        const char* message; // after "FILE:"
    } rows[] = {
        {"url a.example\n", ": no \"name\" line"},
        {"name gambling\n", ":1: unknown category \"gambling\""},
        {"name gamble\nname gamble\n", ":2: a second \"name\" line"},
        {"name gamble\nfrobnicate x\n", ":2: unknown keyword \"frobnicate\""},
        {"name gamble\ndate 2026-13-01 00:00:00\n", ":2: the date must read YYYY-MM-DD hh:mm:ss"},
        {"name gamble\nurl http://a.example/\n", ":2: entries are written without a scheme"},
        {"name gamble\nurl a.example:8080/\n", ":2: entries take no user, password or port"},
        {"name gamble\nurl a.example/?q=1\n", ":2: entries take no query or fragment"},
        {"name gamble\nurl\n", ":2: missing a host/path entry"},
        {"name gamble\nurl a.example b.example\n", ":2: unexpected text after a host/path entry"},
        {"name gamble\nurl a.example\n\nurl A.EXAMPLE\n", ":4: duplicate host/path entry"},
        {"name gamble\nipv4 10.0.0.1/8\n", ":2: the network address has bits set after the prefix length"},
        {"name gamble\nipv4 10.0.0.0/33\n", ":2: the prefix length must be a number from 1 to 32"},
        {"name gamble\nipv4 10.0.0\n", ":2: not an IPv4 address"},
        {"name gamble\nipv4 10.0.0.0/8\nipv4 10.1.0.0/16\n", ":3: overlaps the network on line 2"},
        {"name gamble\nipv4 10.0.0.1\nipv4 10.0.0.1\n", ":3: duplicate address (first on line 2)"},
        {"name gamble\nipv6 2001:db8::1/32\n", ":2: the prefix has bits set after the prefix length"},
        {"name gamble\naddress 2001:db8::1/x\n", ":2: not an IPv4 address"},
        {"name gamble\npattern a\npattern a\n", ":3: duplicate pattern (first on line 2)"},
        {"name gamble\nurl a.example\nnotice https://x.example\n", ":3: notices are read only in \"piracy\" databases"},
        {"name piracy\nnotice https://x.example\n", ":2: a notice follows the entry it belongs to"},
        {"name piracy\nurl a.example\nnotice x\nnotice y\n", ":4: a second notice for the entry on line 2"},
        {"name gamble\nparams a.example/ q=1&&b\n", ":2: an empty parameter"},
        {"name gamble\nparams a.example/ q=1\nparams a.example/ q=2\n", ":3: duplicate host/path entry"},
    };
    const std::string src = dir.file("bad.txt"), out = dir.file("bad.nvs");
    // The same source and output paths are reused for every row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source);
        test::write_text(src, row.source);
        const auto r = tool({"build", "--key", test::test_private_key_path(), src, out});
        EXPECT_EQ(r.exit_status, 1);
        // rfind at position 0 tests that the error starts with the source path and the message.
        // The missing-name row has no line number because that error is found only at the end of
        // the file.
        EXPECT_EQ(r.err.rfind(src + row.message, 0), 0u) << r.err;
        // A refused source leaves no output file.
        EXPECT_FALSE(exists(out));
    }
}

TEST(NvsTool, NoticesTheDaemonWouldRefuseAreRefused)
{
    temp_dir_t dir;
    const std::string url_at_bound = "https://s.example/" + std::string(index::max_legal_url_size - 18, 'a');
    // A notice-json text of exactly `size` bytes.
    const auto json_of_size = [](std::size_t size) {
        std::string text = "{\"legalURL\":\"https://s.example/\",\"text\":\"";
        // Padding with 'x' up to size − 2 and then appending the two closing bytes gives exactly
        // size bytes. size must be at least the prefix length plus 2, or resize would cut the
        // prefix instead.
        text.resize(size - 2, 'x');
        return text + "\"}";
    };
    const std::string head = "name piracy\nurl a.example\n";
    const struct {
        std::string source;
        std::string message; // after "FILE:"; empty: builds and opens
    } rows[] = {
        {head + "notice " + url_at_bound + "\n", ""},
        {head + "notice " + url_at_bound + "b\n", ":3: a legal URL of 4097 bytes: legal URLs are at most 4096 bytes"},
        {head + "notice-json {\"legalURL\":\"" + url_at_bound + "bc\"}\n",
         ":3: a legal URL of 4098 bytes: legal URLs are at most 4096 bytes"},
        {head + "notice-json " + json_of_size(index::max_notice_size) + "\n", ""},
        {head + "notice-json " + json_of_size(index::max_notice_size + 1) + "\n",
         ":3: a notice of 65537 bytes: notices are at most 65536 bytes"},
    };
    const std::string src = dir.file("n.txt"), out = dir.file("n.nvs");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source.substr(0, 60) + "... (" + std::to_string(row.source.size()) + " bytes)");
        // Removes the previous row's output so that the exists check reflects this row alone.
        std::filesystem::remove(out);
        test::write_text(src, row.source);
        const auto r = tool({"build", "--key", test::test_private_key_path(), src, out});
        if (row.message.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            // An empty error code means the database reader accepts the built file, not just
            // nvs-tool.
            EXPECT_EQ(test::open_error(out), boost::system::error_code());
            continue;
        }
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, src + row.message + "\n");
        EXPECT_FALSE(exists(out));
    }
}

TEST(NvsTool, ExampleSourcesBuildAndOpen)
{
    temp_dir_t dir;
    int sources = 0;
    // Every .txt file in the examples directory must build, and its name line must equal the file
    // stem. The source directory is fixed when the test is built.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(NORVA_SOURCE_DIR) + "/examples/nvs")) {
        if (entry.path().extension() != ".txt")
            continue;
        SCOPED_TRACE(entry.path().string());
        ++sources;
        const std::string out = dir.file(entry.path().stem().string() + ".nvs");
        const auto r = tool({"build", "--key", test::test_private_key_path(), entry.path().string(), out});
        ASSERT_EQ(r.exit_status, 0) << nv::test::describe(r);
        const file_t file(out);
        EXPECT_GT(file.record_count(), 0u);
        EXPECT_EQ(file.name(), entry.path().stem().string());
        EXPECT_NE(file.category(), category_unspecified);
    }
    // Requiring at least four sources makes an empty or moved directory fail instead of passing
    // with nothing checked.
    EXPECT_GE(sources, 4);
}

TEST(NvsTool, BuildReplacesTheOutputByRename)
{
    temp_dir_t dir;
    const std::string out = build(dir, "name gamble\nurl a.example\n");
    // Maps the first build's output so the rebuild can be detected afterwards.
    const auto before = io::mapped_file_t::open(out);
    build(dir, "name gamble\nurl a.example\nurl b.example\n");
    EXPECT_TRUE(before.changed()); // a daemon reloading sees a new file, never a half-written one
    EXPECT_EQ(file_t(out).record_count(), 2u);
    // db.txt is the source the previous build() call wrote. A missing key file gives status 1 and
    // an error naming that file.
    const auto r = tool({"build", "--key", dir.file("missing.pem"), dir.file("db.txt"), out});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("missing.pem"), std::string::npos) << r.err;
}

} // namespace
} // namespace nv::nvs

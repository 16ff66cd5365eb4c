// The check of a URL against sets of databases, category by category:
// whitelists, masks, and the legal URL of piracy notices; through a snapshot,
// the same as the plain reference walk every time.
#include "nvs/file.h"
#include "nvs/lookup/snapshot.h"
#include "nvs/lookup/walk_plan.h"
#include "tests/support/nvs_database_spec.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/nvs_reference_walk.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nv::nvs {
namespace {

using test::database_spec_t;
using test::host_record;
using test::url_record_t;

// Takes the record by value and returns the changed copy, so one base record can carry a different
// notice in each row; the text is stored as given, valid JSON or not.
url_record_t noticed(url_record_t r, std::string notice)
{
    r.notice = std::move(notice);
    return r;
}

// Databases written to a temporary directory, opened and filed by category.
class databases_t {
public:
    // Writes the database, opens it, and files it both in the set that snapshots read and in the
    // category map that walk plans read; the two must stay in step, which is why remove erases
    // from both.
    std::shared_ptr<const file_t> add(const std::string& file_name, const database_spec_t& spec)
    {
        test::write_database(dir_.file(file_name), spec);
        auto file = std::make_shared<const file_t>(dir_.file(file_name));
        files_.insert(file);
        file_into(map_, file);
        return file;
    }
    const category_map_t& map() const { return map_; }

    // Erasing a file that was never added leaves the set unchanged.
    void remove(const std::shared_ptr<const file_t>& file)
    {
        files_.erase(file);
        remove_from(map_, file);
    }

    // Checks through a snapshot of the databases, which must agree with the
    // reference walk.
    report_t check(const char* url_text, category_set_t mask, std::vector<decision_t>* decisions = nullptr) const
    {
        const url_t url(url_text);
        // A fresh snapshot is built on each call, so a check always sees the databases added or
        // removed since the last one.
        const snapshot_t snapshot(files_);
        report_t report;
        // EXPECT_TRUE, not ASSERT_TRUE, because the method returns a value; a mismatch is
        // recorded, and the report is still returned so the caller's own checks run too.
        EXPECT_TRUE(test::same_as_reference(snapshot, url, mask, &report, decisions));
        return report;
    }

private:
    test::temp_dir_t dir_;
    file_set_t files_;
    category_map_t map_;
};

database_spec_t matching(std::string name, std::vector<url_record_t> urls = {host_record(2, 0, "b.c")})
{
    return database_spec_t{}.with_name(std::move(name)).with_urls(std::move(urls));
}

// Gamble and porno are bits 5 and 2, so porno sorts ahead of gamble wherever results follow
// ascending bit order.
constexpr category_set_t gamble = 1u << 5, porno = 1u << 2, black_list = category_black_list;

TEST(LegalUrl, NoticeTexts)
{
    const struct {
        const char* notice;
        const char* legal;
    } rows[] = {
        {R"({"legalURL":"https://legal.example/film"})", "https://legal.example/film"},
        {R"({"title":"x","legalURL":"https://l.example/"})", "https://l.example/"},
        {R"({})", ""},
        {R"({"legalURL":42})", ""},
        {R"({"legalurl":"https://l.example/"})", ""},
        {R"(["legalURL","https://l.example/"])", ""},
        {R"("https://l.example/")", ""},
        {R"(not json)", ""},
        {R"({"legalURL":"https://first.example/","legalURL":"https://second.example/"})", "https://first.example/"},
        {R"({"legalURL":"caf\u00e9"})", "caf\xC3\xA9"},
    };
    test::temp_dir_t dir;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.notice);
        // Every row gets its own numbered file, 0.nvs, 1.nvs and so on, so no row's database is
        // written over an earlier one.
        const std::string path = dir.file(std::to_string(n++) + ".nvs");
        test::write_database(path, matching("piracy", {noticed(host_record(2, 0, "b.c"), row.notice)}));
        const file_t file(path);
        const url_t url("http://a.b.c/");
        // The legal URL is looked up by the offset of the matched record, so it belongs to that
        // record's notice and not to the file as a whole.
        const auto match = test::snapshot_find(file, url);
        ASSERT_TRUE(match.found);
        EXPECT_EQ(file.legal_url(match.record_offset), row.legal);
        // Offsets that are not keys of a notice give nothing.
        EXPECT_EQ(file.legal_url(match.record_offset + 1), "");
    }
}

// One set of databases at a time: which database decides, and whether it
// gives a legal URL.
TEST(CheckCategories, TheDecidingDatabaseOfASetAndItsLegalUrl)
{
    test::temp_dir_t dir;
    // Files are opened here without a category map, because each row below builds its own set.
    const auto open = [&dir](const char* name, const database_spec_t& spec) {
        test::write_database(dir.file(name), spec);
        return std::make_shared<const file_t>(dir.file(name));
    };
    const auto piracy = open("p.nvs", matching("piracy", {noticed(host_record(2, 0, "b.c"), R"({"legalURL":"L"})")}));
    const auto piracy_white =
        open("pw.nvs", matching("whitelist_piracy", {noticed(host_record(2, 0, "b.c"), R"({"legalURL":"W"})")}));
    const auto game = open("g.nvs", matching("gamble"));
    // Only the one-label host "zz" is in this database, and a.b.c never yields that key, so it
    // matches nothing; in the last row the decision falls through it to game.
    const auto other = open("o.nvs", matching("gamble", {host_record(1, 0, "zz")}));

    const url_t url("http://a.b.c/");
    const struct {
        const char* what;
        file_set_t set;
        bool found;
        const char* legal;
        std::shared_ptr<const file_t> file;
    } rows[] = {
        {"piracy database", {piracy}, true, "L", piracy},
        {"piracy whitelist never gives a legal URL", {piracy_white}, true, "", piracy_white},
        {"other category gives none", {game}, true, "", game},
        {"no match", {other}, false, "", nullptr},
        {"empty set", {}, false, "", nullptr},
        {"first match in set order", {other, game}, true, "", game},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const snapshot_t snapshot(row.set);
        report_t report;
        std::vector<decision_t> decisions;
        // The mask ~0u takes in every category bit, so nothing is left out by the mask and the set
        // alone decides.
        ASSERT_TRUE(test::same_as_reference(snapshot, url, ~0u, &report, &decisions));
        EXPECT_EQ(!decisions.empty(), row.found);
        EXPECT_EQ(report.legal_url, row.legal);
        // An empty decision list is compared with nullptr, which is what the rows with no match
        // expect.
        EXPECT_EQ(decisions.empty() ? nullptr : decisions.front().file, row.file);
    }
}

// Gamble is matched by both its database and its whitelist, so it drops out of the report. The
// porno whitelist holds only "other", so porno stays. The decisions come in ascending bit order,
// porno (bit 2) before gamble (bit 5).
TEST(CheckCategories, WhitelistsSuppressOnlyTheirOwnCategory)
{
    databases_t dbs;
    const auto game = dbs.add("g.nvs", matching("gamble"));
    const auto game_white = dbs.add("gw.nvs", matching("whitelist_gamble"));
    dbs.add("p.nvs", matching("porno"));
    dbs.add("pw.nvs", matching("whitelist_porno", {host_record(1, 0, "other")}));

    std::vector<decision_t> decisions;
    const report_t report = dbs.check("http://a.b.c/", all_categories(), &decisions);
    EXPECT_EQ(report.categories, porno);
    EXPECT_EQ(report.legal_url, "");
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0].category, porno);
    EXPECT_FALSE(decisions[0].whitelist);
    EXPECT_EQ(decisions[1].category, gamble);
    EXPECT_TRUE(decisions[1].whitelist);
    EXPECT_EQ(decisions[1].file, game_white);
    // The whitelist holds a single URL record, so the deciding record sits at the very start of
    // its urls section.
    EXPECT_EQ(decisions[1].record_offset,
              game_white->content().offset_of(game_white->content().section(index::content_t::type_t::urls)->data));
}

TEST(CheckCategories, MasksAndTheUnnamedCategory)
{
    databases_t dbs;
    dbs.add("g.nvs", matching("gamble"));
    dbs.add("b.nvs", matching("black_list"));
    dbs.add("u.nvs", matching("no such category"));
    // A database whose name is no known category is filed as category_unspecified.
    // all_categories() leaves that bit out, so only a mask naming it, such as ~0u, finds it.
    // gamble | porno finds only gamble, because no porno database is loaded.
    const struct {
        category_set_t mask;
        category_set_t found;
    } rows[] = {
        {0, 0},
        {black_list, black_list},
        {gamble | porno, gamble},
        {all_categories(), gamble | black_list},
        {category_unspecified, category_unspecified},
        {~0u, gamble | black_list | category_unspecified},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.mask);
        EXPECT_EQ(dbs.check("http://a.b.c/", row.mask).categories, row.found);
    }
    // A host of the single label "other" yields none of the b.c keys, so even a full mask finds
    // nothing.
    EXPECT_EQ(dbs.check("http://other/", ~0u).categories, 0u);
}

TEST(CheckCategories, PiracyLegalUrlSurvivesLaterCategories)
{
    const auto notice = noticed(host_record(2, 0, "b.c"), R"({"legalURL":"https://legal.example/"})");
    const struct {
        const char* what;
        std::vector<std::pair<const char*, database_spec_t>> files;
        category_set_t categories;
        const char* legal;
    } rows[] = {
        {"piracy alone", {{"p.nvs", matching("piracy", {notice})}}, category_piracy, "https://legal.example/"},
        {"later category database matches too",
         {{"p.nvs", matching("piracy", {notice})}, {"b.nvs", matching("black_list")}},
         category_piracy | black_list,
         "https://legal.example/"},
        {"later whitelist matches too",
         {{"p.nvs", matching("piracy", {notice})},
          {"aw.nvs", matching("whitelist_anonymizer")},
          {"a.nvs", matching("anonymizer")}},
         category_piracy,
         "https://legal.example/"},
        {"earlier category matches too",
         {{"p.nvs", matching("piracy", {notice})}, {"g.nvs", matching("gamble")}},
         category_piracy | gamble,
         "https://legal.example/"},
        {"empty notice object",
         {{"p.nvs", matching("piracy", {noticed(host_record(2, 0, "b.c"), "{}")})}},
         category_piracy,
         ""},
        {"piracy whitelisted",
         {{"p.nvs", matching("piracy", {notice})}, {"pw.nvs", matching("whitelist_piracy", {notice})}},
         0,
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        databases_t dbs;
        // Each row gets its own databases_t, and so its own temporary directory, so no row sees
        // another row's files.
        for (const auto& [name, spec] : row.files)
            dbs.add(name, spec);
        const report_t report = dbs.check("http://a.b.c/", ~0u);
        EXPECT_EQ(report.categories, row.categories);
        EXPECT_EQ(report.legal_url, row.legal);
    }
}

TEST(CheckCategories, DatabasesOfASetAreTriedInPathOrder)
{
    databases_t dbs;
    // Both match; the one whose path sorts first decides the record.
    const auto second = dbs.add("b.nvs", matching("gamble", {host_record(1, 0, "c")}));
    // This database is added second, but its path a.nvs sorts first. It matches through the
    // level-3 key while b.nvs matches through the level-1 key, and a category records only one
    // decision.
    const auto first = dbs.add("a.nvs", matching("gamble", {host_record(3, 0, "a.b.c")}));
    std::vector<decision_t> decisions;
    dbs.check("http://a.b.c/", gamble, &decisions);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].file, first);
    (void)second;
}

// The plan leaves out categories whose databases were all taken away and
// keeps the others in ascending bit order, whitelists ahead of databases.
TEST(WalkPlan, LayoutFollowsTheMap)
{
    databases_t dbs;
    const auto g1 = dbs.add("g1.nvs", matching("gamble"));
    const auto g2 = dbs.add("g2.nvs", matching("gamble"));
    const auto wg = dbs.add("wg.nvs", matching("whitelist_gamble"));
    const auto p = dbs.add("p.nvs", matching("porno"));
    const auto b = dbs.add("b.nvs", matching("black_list"));
    // Removing p leaves the porno category with no databases, so the plan should drop it.
    dbs.remove(p);

    const walk_plan_t plan(dbs.map());
    EXPECT_EQ(plan.bits(), gamble | black_list);
    ASSERT_EQ(plan.categories().size(), 2u);
    const auto& first = plan.categories()[0];
    EXPECT_EQ(first.bit, gamble);
    const std::vector<std::shared_ptr<const file_t>> gamble_files(plan.files().begin() + first.first,
                                                                  plan.files().begin() + first.end);
    // The whitelist comes ahead of the databases, and g1 comes before g2 in path order.
    EXPECT_EQ(gamble_files, (std::vector<std::shared_ptr<const file_t>>{wg, g1, g2}));
    EXPECT_EQ(first.whitelists_end - first.first, 1u);
    EXPECT_EQ(plan.categories()[1].bit, black_list);
    EXPECT_EQ(plan.files().at(plan.categories()[1].first), b);

    // The emptied category and a mask of no loaded category find nothing.
    EXPECT_EQ(dbs.check("http://a.b.c/", porno).categories, 0u);
    EXPECT_EQ(dbs.check("http://a.b.c/", 1u << 7).categories, 0u);
    // Gamble is whitelisted and porno has been emptied, so this mask finds nothing.
    EXPECT_EQ(dbs.check("http://a.b.c/", gamble | porno).categories, 0u); // whitelisted
    // With a 32-bit category set this is the same as ~0u, and black_list is the only category left
    // to match.
    EXPECT_EQ(dbs.check("http://a.b.c/", 0xFFFFFFFFu).categories, black_list);
    EXPECT_EQ(dbs.check("http://x.y/", 0xFFFFFFFFu).categories, 0u);

    // A plan built from an empty map has no categories and no bits.
    const walk_plan_t empty{category_map_t{}};
    EXPECT_TRUE(empty.categories().empty());
    EXPECT_EQ(empty.bits(), 0u);
}

} // namespace
} // namespace nv::nvs

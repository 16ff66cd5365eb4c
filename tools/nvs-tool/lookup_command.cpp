// nvs-tool lookup: why a URL gets its verdict. Loads the databases of a
// directory as the daemon does, checks each URL with the daemon's own walk,
// and shows the categories, the legal URL, the database and record that
// decided each category, and on request the keys that were tried.
#include "tools/nvs-tool/commands.h"
#include "tools/nvs-tool/json_writer.h"

#include "nvs/async/reload.h"
#include "nvs/file.h"
#include "nvs/index/category.h"
#include "nvs/log.h"
#include "nvs/lookup/snapshot.h"
#include "nvs/url/url.h"
#include "proto/annotation.pb.h"
#include "tools/cli/command_line.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace nvs_tool {

namespace {

namespace nvs = nv::nvs;

constexpr const char* usage_text =
    "Usage: nvs-tool lookup --dir DIR [--category NAME]... [--address IP]... [--keys] [--json] [--] URL...\n"
    "Loads the databases of DIR as the daemon does, checks each URL the daemon's way, and shows the\n"
    "categories found, the legal URL, and the database and record that decided each category.\n";

// mask is a category bit set; it becomes all bits when no --category is given.
struct options_t {
    std::string dir;
    nvs::category_set_t mask = 0;
    nvs::address_set_t addresses;
    bool keys = false;
    bool json = false;
    std::vector<std::string> urls;
};

// The bit of a database category name of the category table; nothing for other names.
std::optional<nvs::category_set_t> category_of(std::string_view name)
{
    const nvs::category_set_t bit = nvs::category_of_name(name);
    // The name is accepted only if its bit maps back to the same name, so inexact names are
    // rejected.
    if (nvs::name_of_category(bit) != name)
        return std::nullopt;
    return bit;
}

// Returns the exit status when the program is to stop here.
std::optional<int> parse(args_t args, options_t& options)
{
    std::vector<std::string> categories, addresses;
    cli::command_line_t line("nvs-tool lookup", usage_text);
    line.add_options()("dir", cli::po::value(&options.dir)->value_name("DIR"), "the directory of the databases")(
        "category", cli::po::value(&categories)->value_name("NAME"),
        "check this database category only (repeatable; e.g. gamble, black_list)")(
        "address", cli::po::value(&addresses)->value_name("IP"),
        "an IP address of the URL's host, as a client passes it (repeatable)")(
        "keys", cli::po::bool_switch(&options.keys), "also show the host and address keys that were tried")(
        "json", cli::po::bool_switch(&options.json), "print one JSON object per URL");
    if (const auto status = line.parse(args))
        return status;
    for (const auto& name : categories) {
        const auto bit = category_of(name);
        if (!bit)
            return line.usage_error("unknown category \"" + name + "\"");
        options.mask |= *bit;
    }
    for (const auto& text : addresses) {
        const auto address = nvs::parse_ip_address(text);
        if (!address)
            return line.usage_error("not an IP address: \"" + text + "\"");
        options.addresses.insert(*address);
    }
    // Every operand is taken as a URL to check.
    options.urls = line.operands();
    if (options.dir.empty())
        return line.usage_error("no database directory given (--dir)");
    if (options.urls.empty())
        return line.usage_error("no URL given");
    // As a client that names no categories: every bit, "unspecified" included.
    if (options.mask == 0)
        options.mask = 0xFFFFFFFFu;
    return std::nullopt;
}

// Each key byte becomes two lowercase hex digits, high nibble first; a byte 0xa5 gives "a5".
std::string hex(const nvs::index::md5_key_t& key)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : key) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string category_name(nvs::category_set_t bit)
{
    const auto name = nvs::name_of_category(bit);
    // A bit with no name prints as its number, for example "bit 1024".
    return name ? std::string(*name) : "bit " + std::to_string(bit);
}

std::string category_text(nv::UrlCategory value)
{
    const auto* entry = nv::UrlCategory_descriptor()->FindValueByNumber(value);
    if (!entry)
        return std::to_string(int(value));
    // An unknown enum number prints as the number. A value carrying the lex option prints that
    // option's text instead of the enum name.
    return entry->options().HasExtension(nv::lex) ? entry->options().GetExtension(nv::lex) : entry->name();
}

using key_entry_t = nvs::index::context_t::key_entry_t;

// The host keys tried, by level then depth, or the address keys, by address
// then depth: in the order of the search, whatever order they were hashed in.
std::vector<key_entry_t> keys_of(const nvs::index::context_t& context, const nvs::snapshot_t& snapshot,
                                 key_entry_t::kind_t kind)
{
    // Keys come from two places, the context's own keys and the slot keys for the snapshot plan's
    // pairs; both are filtered to one kind.
    std::vector<key_entry_t> keys;
    for (const auto& entry : context.keys())
        if (entry.kind == kind)
            keys.push_back(entry);
    for (const auto& entry : context.slot_keys(snapshot.plan().pairs()))
        if (entry.kind == kind)
            keys.push_back(entry);
    // Ordered on (address, level, depth) as a tuple; entries with equal addresses fall through to
    // level, then depth.
    std::sort(keys.begin(), keys.end(), [](const key_entry_t& a, const key_entry_t& b) {
        return std::tie(a.address, a.level, a.depth) < std::tie(b.address, b.level, b.depth);
    });
    return keys;
}

struct outcome_t {
    nvs::report_t report;
    std::vector<nvs::decision_t> decisions;
};

std::string json_line(const nvs::url_t& url, const outcome_t& outcome, const nvs::index::context_t& context,
                      const nvs::snapshot_t& snapshot, bool keys)
{
    json_writer_t json;
    json.begin_object().field("url", url.str(nvs::url_t::format_t::escaped));
    json.key("categories").begin_array();
    // The report's category bits are listed as URL category numbers.
    for (const auto value : nvs::url_categories_of(outcome.report.categories))
        json.number(value);
    json.end_array();
    if (!outcome.report.legal_url.empty())
        json.field("legal_url", outcome.report.legal_url);
    json.key("matches").begin_array();
    for (const auto& d : outcome.decisions)
        json.begin_object()
            .field("category", category_name(d.category))
            .field("file", d.file->path())
            .field("record_offset", std::int64_t(d.record_offset))
            .key("whitelist")
            .boolean(d.whitelist)
            .end_object();
    json.end_array();
    if (keys) {
        json.key("host_keys").begin_array();
        for (const auto& k : keys_of(context, snapshot, key_entry_t::kind_t::host))
            json.begin_object()
                .field("level", std::int64_t(k.level))
                .field("depth", std::int64_t(k.depth))
                .field("key", hex(k.key))
                .end_object();
        json.end_array().key("address_keys").begin_array();
        for (const auto& k : keys_of(context, snapshot, key_entry_t::kind_t::address))
            json.begin_object()
                .field("address", k.address->to_string())
                .field("depth", std::int64_t(k.depth))
                .field("key", hex(k.key))
                .end_object();
        json.end_array();
    }
    json.end_object();
    // Each URL's object ends in a newline, giving one JSON object per line.
    return json.release() + '\n';
}

std::string text_lines(const nvs::url_t& url, const outcome_t& outcome, const nvs::index::context_t& context,
                       const nvs::snapshot_t& snapshot, bool keys)
{
    std::string out = url.str(nvs::url_t::format_t::escaped) + "\n  categories:";
    const auto values = nvs::url_categories_of(outcome.report.categories);
    // "none" is printed when no category was found; otherwise the names are separated by commas.
    if (values.empty())
        out += " none";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : " ") + category_text(values[i]);
    out += '\n';
    if (!outcome.report.legal_url.empty())
        out += "  legal URL: " + outcome.report.legal_url + '\n';
    for (const auto& d : outcome.decisions)
        out += "  " + category_name(d.category) + (d.whitelist ? ": suppressed by whitelist " : ": found in ") +
               d.file->path() + " at record offset " + std::to_string(d.record_offset) + '\n';
    if (keys) {
        for (const auto& k : keys_of(context, snapshot, key_entry_t::kind_t::host))
            out += "  host key level " + std::to_string(k.level) + " depth " + std::to_string(k.depth) + ": " +
                   hex(k.key) + '\n';
        for (const auto& k : keys_of(context, snapshot, key_entry_t::kind_t::address))
            out += "  address key " + k.address->to_string() + " depth " + std::to_string(k.depth) + ": " + hex(k.key) +
                   '\n';
    }
    return out;
}

} // namespace

int run_lookup(args_t args)
{
    options_t options;
    if (const auto status = parse(args, options))
        return *status;

    // A directory that cannot be listed leaves the daemon without databases; a
    // person asking about it is better told plainly.
    boost::system::error_code ec;
    // The error_code overload reports failure through ec instead of throwing. The reason is added
    // only when ec is set.
    if (!boost::filesystem::is_directory(options.dir, ec)) {
        std::fprintf(stderr, "nvs-tool lookup: \"%s\" is not a readable directory%s%s\n", options.dir.c_str(),
                     ec ? ": " : "", ec ? ec.message().c_str() : "");
        return 1;
    }

    // Load failures are shown on standard error, in the daemon's words, and the
    // remaining databases are used, as the daemon does.
    auto& log = nvs::log_t::instance();
    log.set_threshold(nvs::log_t::error);
    log.set_handler([](nvs::log_t::level_t, std::string_view text) {
        // The log text is a string_view that need not be null-terminated, hence the %.*s with an
        // explicit length.
        std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    });
    // The databases are loaded once, and that one snapshot checks every URL.
    const nvs::snapshot_t snapshot(nvs::async::load_databases(options.dir));

    for (const std::string_view text : options.urls) {
        // Every URL is read with the same --address set.
        const nvs::url_t url(text, options.addresses);
        nvs::index::context_t context = snapshot.context_of(url);
        outcome_t outcome;
        // check fills outcome.decisions through the pointer with the file and record behind each
        // category of the report.
        outcome.report = snapshot.check(context, options.mask, &outcome.decisions);
        const std::string out = options.json ? json_line(url, outcome, context, snapshot, options.keys)
                                             : text_lines(url, outcome, context, snapshot, options.keys);
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    // Buffered write errors on stdout may only show at the flush; any of them makes the exit
    // status 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("nvs-tool lookup: write");
        return 1;
    }
    return 0;
}

} // namespace nvs_tool

// nvs-tool import: squidGuard-style list folders -> build sources and/or
// signed databases, with a report of every entry that could not be stored.
#include "tools/cli/command_line.h"
#include "tools/cli/progress.h"
#include "tools/nvs-tool/atomic_file.h"
#include "tools/nvs-tool/category_map.h"
#include "tools/nvs-tool/commands.h"
#include "tools/nvs-tool/database_builder.h"
#include "tools/nvs-tool/list_import.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nvs_tool {

namespace {

namespace fs = boost::filesystem;

constexpr const char* usage_text =
    "Usage: nvs-tool import [--map FILE] [--sources DIR] [--key PRIVATE.pem --output DIR]\n"
    "                       [--date \"YYYY-MM-DD hh:mm:ss\"] [--] LISTS...\n"
    "       nvs-tool import --show-map\n"
    "Reads squidGuard-style list folders (LISTS/<folder>/domains and urls) and writes one\n"
    "build source (--sources) and/or one signed database (--output) per category.\n"
    "Without --map the bundled map of the UT1 folders is used (see --show-map).\n"
    "Entries that cannot be stored are listed on standard error and counted.\n"
    "On a terminal, the progress of the work shows on standard error.\n";

// An absent map_path means the bundled map and an absent date means now. An empty directory means
// that kind of output is not written.
struct options_t {
    std::optional<std::string> map_path;
    std::string sources_dir;
    std::string output_dir;
    std::string key_path;
    std::optional<std::string> date;
    std::vector<std::string> lists;
    bool show_map = false;
};

// Returns nothing when the program is to stop with `status`.
std::optional<options_t> parse_options(args_t args, int& status)
{
    options_t o;
    // Read through plain strings and made optional only when the option appears, so even an empty
    // --map or --date counts as given.
    std::string map_path, date;
    cli::command_line_t line("nvs-tool import", usage_text);
    line.add_options()("map", cli::po::value(&map_path)->value_name("FILE"), "the map from list folders to categories")(
        "sources", cli::po::value(&o.sources_dir)->value_name("DIR"), "write one build source per category here")(
        "key", cli::po::value(&o.key_path)->value_name("PRIVATE.pem"), "sign the databases with this key")(
        "output", cli::po::value(&o.output_dir)->value_name("DIR"), "write one database per category here")(
        "date", cli::po::value(&date)->value_name("\"YYYY-MM-DD hh:mm:ss\""),
        "the date written into sources and databases (default: now)")("show-map", cli::po::bool_switch(&o.show_map),
                                                                      "print the bundled map and exit");
    if (const auto stop = line.parse(args)) {
        status = *stop;
        return std::nullopt;
    }
    if (line.values().count("map"))
        o.map_path = map_path;
    if (line.values().count("date"))
        o.date = date;
    o.lists = line.operands();
    // --show-map skips the checks below, so it needs no list folders, key or output.
    if (o.show_map)
        return o;
    const char* fault = nullptr;
    if (o.lists.empty())
        fault = "no list folder given";
    else if (o.output_dir.empty() != o.key_path.empty())
        fault = "--output and --key go together";
    else if (o.sources_dir.empty() && o.output_dir.empty())
        fault = "nothing to write: give --sources, or --key and --output";
    if (fault) {
        status = line.usage_error(fault);
        return std::nullopt;
    }
    return o;
}

// create_directories also succeeds when the directory already exists; a failure names the path.
void make_directory(const std::string& path)
{
    boost::system::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        throw boost::system::system_error(ec, "create " + path);
}

void print_counts(const std::string& what, const list_counts_t& c)
{
    const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("%s: %llu entries, %llu stored, %llu duplicates, %llu as parameter conditions, "
                "%llu without fragment, %llu refused\n",
                what.c_str(), n(c.entries), n(c.stored), n(c.duplicates), n(c.as_parameters), n(c.without_fragment),
                n(c.refused));
}

// Example: {"porno", "whitelist_porno"} gives "porno, whitelist_porno".
std::string join(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

int run(const options_t& o)
{
    // The bundled map is parsed on each run, with "(bundled map)" standing as the path in its
    // error messages.
    const category_map_t map =
        o.map_path ? read_category_map(*o.map_path) : parse_category_map("(bundled map)", default_category_map_text());
    std::optional<nv::nvs::index::dsa_key_t> key;
    if (!o.key_path.empty())
        key = nv::nvs::index::dsa_key_t::read_private_pem(o.key_path);
    if (o.date) // refuse a bad date before any work, with the builder's own words
        parse_source("--date", "name unspecified\ndate " + *o.date + "\n");

    cli::progress_t progress;
    const auto advance = [&](std::uint64_t done, std::uint64_t total) { progress.advance(done, total); };
    list_importer_t importer;
    std::vector<refusal_t> refused;
    list_counts_t total;
    std::set<std::string> found;
    for (const auto& lists : o.lists) {
        // A LISTS argument that is not a directory ends the whole import, reported by run_import
        // with status 1.
        if (!fs::is_directory(lists))
            throw boost::system::system_error(make_error_code(boost::system::errc::not_a_directory), lists);
        std::vector<fs::path> folders;
        for (const auto& e : fs::directory_iterator(lists))
            if (fs::is_directory(e.path()))
                folders.push_back(e.path());
        // Folders and files are sorted, so the order of reading, of the counts and of the refusals
        // does not depend on the order of directory iteration.
        std::sort(folders.begin(), folders.end());
        for (const auto& folder : folders) {
            const std::string name = folder.filename().string();
            const auto& databases = map.databases_of(name);
            // Unmapped folders are reported on standard output after the progress line is cleared,
            // so the two do not share a line.
            if (databases.empty()) {
                progress.clear();
                std::printf("%s: not in the map, skipped\n", folder.string().c_str());
                continue;
            }
            // Mapped folders seen in any LISTS directory, for the "mapped but not found" report
            // below.
            found.insert(name);
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(folder))
                files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                const std::string leaf = file.filename().string();
                if (leaf != "domains" && leaf != "urls") {
                    // Regular expressions and notes have no counterpart here.
                    progress.clear();
                    std::printf("%s: not a domains or urls list, skipped\n", file.string().c_str());
                    continue;
                }
                // Only files named exactly "domains" or "urls" reach this point.
                const auto kind = leaf == "domains" ? list_kind_t::domains : list_kind_t::urls;
                progress.stage("reading " + file.string());
                // The importer accumulates entries across all files and databases; refused
                // collects every refusal, and the counts returned are this file's alone.
                const auto counts = importer.add_file(file.string(), kind, databases, refused, advance);
                progress.clear();
                print_counts(file.string() + " -> " + join(databases), counts);
                total += counts;
            }
        }
    }
    // Also covers whitelist-only folders, since every folder in the map has an entry in
    // map.folders.
    for (const auto& [name, databases] : map.folders)
        if (!found.count(name))
            std::printf("%s: mapped but not found\n", name.c_str());

    // Directories are created only after every list has been read, so a failed read leaves none
    // created.
    if (!o.sources_dir.empty())
        make_directory(o.sources_dir);
    if (!o.output_dir.empty())
        make_directory(o.output_dir);
    progress.clear();
    const auto names = importer.databases();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        progress.stage("writing " + name + " (" + std::to_string(i + 1) + " of " + std::to_string(names.size()) + ")");
        // The source text is produced even without --sources, because the database is built from
        // it.
        const std::string text = importer.source_text(name, o.date);
        // Without --sources, "<name>.txt" serves only as the path in the builder's error messages.
        std::string source_path = name + ".txt";
        if (!o.sources_dir.empty()) {
            source_path = o.sources_dir + "/" + name + ".txt";
            write_atomically(source_path, std::string_view(text));
            progress.clear();
            std::printf("%s written\n", source_path.c_str());
        }
        if (key) {
            // Through the builder's reader and writer, exactly as "nvs-tool build" of the source.
            progress.stage("building " + name + ".nvs (" + std::to_string(i + 1) + " of " +
                           std::to_string(names.size()) + ")");
            // Built from the text in memory, so an error names the line as a build of the written
            // source would.
            const auto built = build_database(parse_source(source_path, text, advance), *key);
            const std::string output = o.output_dir + "/" + name + ".nvs";
            write_atomically(output, built.image);
            progress.clear();
            std::printf("%s: %llu records, %zu bytes\n", output.c_str(), static_cast<unsigned long long>(built.records),
                        built.image.size());
        }
    }
    progress.clear();
    // Refusals are printed only at the end, after every source and database has been written.
    for (const auto& r : refused)
        std::fprintf(stderr, "refused: %s\n", r.text.c_str());
    print_counts("total", total);
    return 0;
}

} // namespace

int run_import(args_t args)
{
    int status = 0;
    // Stops with the parser's status on help, a bad option or a usage error.
    const auto options = parse_options(args, status);
    if (!options)
        return status;
    // Prints the bundled map even when --map names another.
    if (options->show_map) {
        const auto text = default_category_map_text();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    try {
        return run(*options);
    } catch (const source_error_t& e) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "nvs-tool import: %s\n", e.what());
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "nvs-tool import: %s\n", e.what());
    }
    // Reached only after one of the errors above.
    return 1;
}

} // namespace nvs_tool

#include "nvs/async/reload.h"
#include "common/quoted_path.h"

#include "common/exception.h"
#include "nvs/file.h"
#include "nvs/index/content.h"
#include "nvs/io/mapped_file.h"
#include "nvs/log.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <set>
#include <vector>

namespace nv::nvs::async {
namespace {

namespace fs = boost::filesystem;

bool debug_enabled()
{
    return log_t::instance().enabled(log_t::debug);
}

// Returns whether any database was unloaded.
bool unload_changed(loaded_t& loaded)
{
    bool unloaded = false;
    for (auto it = loaded.files.begin(); it != loaded.files.end();) {
        const auto& file = *it;
        if (!file->changed()) {
            ++it;
            continue;
        }
        if (debug_enabled())
            log(log_t::debug, "NVS database unloaded: " + nv::quoted_path(file->path()));
        it = loaded.files.erase(it);
        unloaded = true;
    }
    return unloaded;
}

void log_failure(const std::string& path, const std::string& message)
{
    if (log_t::instance().enabled(log_t::error))
        log(log_t::error, "Cannot load NVS database " + nv::quoted_path(path) + ": " + message);
}

// False only for an entry known to be something else than a regular file;
// an entry whose status cannot be read is left to the opening to report.
bool is_regular_entry(const fs::directory_entry& entry)
{
    boost::system::error_code ec;
    auto status = entry.status(ec);
    return ec || status.type() == fs::regular_file || status.type() == fs::file_not_found;
}

// A directory entry to load, in the order of the listing.
struct candidate_t {
    std::string path;
    bool regular = true; // false: refused without opening
};

// Returns whether the database was loaded.
bool load(loaded_t& loaded, const std::string& path, io::mapping_t mapping)
{
    std::shared_ptr<const file_t> file;
    try {
        file = std::make_shared<const file_t>(io::mapped_file_t::adopt(path, std::move(mapping)),
                                              index::content_t::container_checked_t{});
    } catch (const boost::system::system_error& e) {
        log_failure(path, e.code().message());
        return false;
    } catch (const std::exception& e) {
        // A damaged file can make a reader ask for an absurd amount of memory;
        // that file is skipped like any other that cannot be opened.
        log_failure(path, log_text(e));
        return false;
    }
    loaded.files.insert(file);
    if (debug_enabled())
        log(log_t::debug, "NVS database loaded: " + nv::quoted_path(path) + " (" + file->name() + ", " +
                              std::to_string(file->record_count()) + ")");
    return true;
}

// Returns whether the database was loaded.
bool open_and_load(loaded_t& loaded, const candidate_t& candidate)
{
    if (!candidate.regular) {
        // Not even opened: opening a device can have effects of its own.
        // Something put in the file's place after the listing is refused by
        // the opening, with the same words.
        log_failure(candidate.path, make_error_code(io::refusal_t::not_regular_file).message());
        return false;
    }
    io::open_failure_t failure;
    io::mapping_t mapping = io::mapping_t::open(candidate.path.c_str(), failure);
    if (!mapping) {
        log_failure(candidate.path, failure.code().message());
        return false;
    }
    if (const auto check = index::check_container(mapping.data(), mapping.size()); check != error_t::success) {
        log_failure(candidate.path, make_error_code(check).message());
        return false;
    }
    return load(loaded, candidate.path, std::move(mapping));
}

bool abandoned(const std::atomic<bool>* abandon) noexcept
{
    return abandon && abandon->load(std::memory_order_relaxed);
}

// Returns whether any database was loaded.
bool scan(loaded_t& loaded, const std::atomic<bool>* abandon)
{
    std::set<std::string> known;
    for (const auto& file : loaded.files)
        known.insert(file->path());
    std::vector<candidate_t> candidates;
    std::optional<boost::system::error_code> listing_failure;
    try {
        for (fs::directory_iterator it(loaded.dir), end; it != end; ++it) {
            std::string path = it->path().string();
            if (known.count(path) || !is_database_name(it->path().filename().string()))
                continue;
            const bool regular = is_regular_entry(*it);
            candidates.push_back({std::move(path), regular});
        }
    } catch (const boost::system::system_error& e) {
        // Reported after the entries listed before the failure, as a scan that
        // loaded while it listed would have.
        listing_failure = e.code();
    }
    bool loaded_any = false;
    for (const auto& candidate : candidates) {
        if (abandoned(abandon))
            return loaded_any;
        loaded_any |= open_and_load(loaded, candidate);
    }
    if (listing_failure && log_t::instance().enabled(log_t::error))
        log(log_t::error, "NVS Loading " + nv::quoted_path(loaded.dir) + ": " + listing_failure->message());
    return loaded_any;
}

} // namespace

bool is_database_name(std::string_view file_name) noexcept
{
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    auto extension = file_name.substr(dot);
    constexpr std::string_view wanted = ".nvs";
    if (extension.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        char c = extension[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != wanted[i])
            return false;
    }
    return true;
}

file_set_t load_databases(const std::string& dir)
{
    loaded_t loaded;
    reload_databases(loaded, dir);
    return std::move(loaded.files);
}

bool reload_databases(loaded_t& loaded, const std::string& dir, const std::atomic<bool>* abandon)
{
    bool changed = false;
    if (fs::path(dir) != fs::path(loaded.dir)) {
        changed = !loaded.files.empty();
        loaded.files.clear();
        loaded.dir = dir;
    }
    if (loaded.dir.empty())
        return changed;
    if (debug_enabled())
        log(log_t::debug, "NVS databases load/reload: " + nv::quoted_path(loaded.dir));
    changed |= unload_changed(loaded);
    changed |= scan(loaded, abandon);
    if (debug_enabled())
        log(log_t::debug, "NVS databases load/reload end");
    return changed;
}

} // namespace nv::nvs::async

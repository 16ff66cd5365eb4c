#pragma once
// The loading side of a reload: which files of a directory are loaded and
// unloaded, with the library log lines that tell so.

#include "nvs/lookup/file_set.h"

#include <atomic>
#include <string>
#include <string_view>

namespace nv::nvs::async {

// The directory a reload follows and the databases loaded from it. Only the
// loading thread touches it (or a tool, which has one thread).
struct loaded_t {
    std::string dir; // empty at start
    file_set_t files;
};

// Follows `dir`: drops everything when it differs from the loaded directory,
// unloads databases whose files changed or went away, then loads every ".nvs"
// entry (extension compared without ASCII case) not loaded yet. Failures are
// logged and skipped; nothing leaves but memory exhaustion, which may leave
// `loaded` half updated (the caller keeps a copy when that matters). Stops
// between two files once `abandon` (when given) is set, returning what was
// done so far. Returns whether the set of databases changed.
bool reload_databases(loaded_t& loaded, const std::string& dir, const std::atomic<bool>* abandon = nullptr);

// The databases of `dir` as a first reload loads them, with the same log
// lines: for a tool that checks URLs the daemon's way.
file_set_t load_databases(const std::string& dir);

// Whether a directory entry's file name is that of a database file.
bool is_database_name(std::string_view file_name) noexcept;

} // namespace nv::nvs::async

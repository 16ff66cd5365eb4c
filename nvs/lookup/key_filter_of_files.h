#pragma once
// The key filter of a set of opened databases.

#include "nvs/lookup/file_set.h"
#include "nvs/lookup/key_filter.h"

#include <cstddef>
#include <vector>

namespace nv::nvs {

// Every key that a lookup searches for with a binary search: the keys of IPv6
// addresses (type 3), the host/path and address keys of types 4 and 5
// (unreachable runs included) and the IPv6 prefix keys of type 7. Raises
// std::bad_alloc when the filter's memory cannot be had.
key_filter_t key_filter_of_files(const file_set_t& files);

// The number of such keys in one database.
std::size_t filter_key_count(const file_t& file) noexcept;

// The keys key_filter_of_files takes in, as runs sorted unless their file is
// damaged.
std::vector<key_filter_t::key_run_t> filter_key_runs(const file_set_t& files);

} // namespace nv::nvs

#pragma once
// The walk of the record runs of section types 4 and 5 for one URL.

#include "nvs/index/url_section.h"
#include "nvs/lookup/context.h"

namespace nv::nvs::index {

// Type is 4 (urls) or 5 (urls_with_params); instantiated for both.
// The address phase (levels 255 and 254), then the host phase, shorter host
// suffixes and path prefixes first; the first record test that succeeds.
// `run_pairs` holds for each run the index of its (level, depth) pair among
// `pairs`, under which the context keeps its host key.
template <int Type>
match_t find_url_records(const content_t& content, const url_t::run_list_t& runs, context_t& context,
                         const std::uint32_t* run_pairs, const host_pair_t* pairs);

} // namespace nv::nvs::index

/*
 * Files a set of databases by category, lays the walk plan over that map and reuses or builds the
 * key filter. A check binds a context to that filter and runs the category walk over the plan.
 */
#include "nvs/lookup/snapshot.h"

#include "nvs/file.h"
#include "nvs/lookup/key_filter_of_files.h"

#include <utility>

namespace nv::nvs {

snapshot_t::snapshot_t() : filter_(std::make_shared<const key_filter_t>())
{
}

namespace {

category_map_t filed(const file_set_t& files)
{
    category_map_t map;
    for (const auto& file : files)
        file_into(map, file);
    return map;
}

} // namespace

// Members are initialised in declaration order, so by_category_ is filed from the moved-in files_
// and plan_ is built from by_category_.
snapshot_t::snapshot_t(file_set_t files, const snapshot_t* previous)
    : files_(std::move(files)), by_category_(filed(files_)), plan_(by_category_)
{
    // Set equality compares the shared pointers themselves, so only the very same opened objects
    // reuse the filter.
    if (previous && previous->files_ == files_)
        filter_ = previous->filter_;
    else
        filter_ = std::make_shared<const key_filter_t>(key_filter_of_files(files_));
}

report_t snapshot_t::check(const url_t& url, category_set_t mask, std::vector<decision_t>* decisions) const
{
    index::context_t context(url, *filter_);
    return check_categories(context, plan_, mask, decisions);
}

report_t snapshot_t::check(index::context_t& context, category_set_t mask, std::vector<decision_t>* decisions) const
{
    return check_categories(context, plan_, mask, decisions);
}

} // namespace nv::nvs

#pragma once
// The loaded databases as the checks see them: the databases filed by
// category, the walk plan laid out over them and the key filter of their keys.
// Made whole by a reload (or a tool) and never changed afterwards, so any
// number of threads may check URLs against one snapshot at once.

#include "nvs/lookup/context.h"
#include "nvs/lookup/file_set.h"
#include "nvs/lookup/key_filter.h"
#include "nvs/lookup/report.h"
#include "nvs/lookup/walk.h"
#include "nvs/lookup/walk_plan.h"

#include <memory>
#include <vector>

namespace nv::nvs {

class url_t;

class snapshot_t {
public:
    // No databases: every check finds nothing.
    snapshot_t();
    // Files `files` by category and builds the plan and the filter over them.
    // The filter of `previous` is kept when it was made of the same databases,
    // since refilling it costs a pass over every key. Raises what building
    // raises (std::bad_alloc when memory runs out); nothing half made remains.
    explicit snapshot_t(file_set_t files, const snapshot_t* previous = nullptr);

    snapshot_t(const snapshot_t&) = delete;
    snapshot_t& operator=(const snapshot_t&) = delete;

    // For every category bit of the mask, in ascending order: the whitelists of
    // the category and, when none matches, its category databases. `decisions`,
    // when given, receives what decided each category matched or suppressed.
    report_t check(const url_t& url, category_set_t mask, std::vector<decision_t>* decisions = nullptr) const;

    // The same with a context made by context_of, which keeps the keys the
    // check tried (the lookup tool shows them).
    index::context_t context_of(const url_t& url) const noexcept { return index::context_t(url, *filter_); }
    report_t check(index::context_t& context, category_set_t mask, std::vector<decision_t>* decisions = nullptr) const;

    const file_set_t& files() const noexcept { return files_; }
    const category_map_t& by_category() const noexcept { return by_category_; }
    const walk_plan_t& plan() const noexcept { return plan_; }
    const key_filter_t& filter() const noexcept { return *filter_; }

private:
    file_set_t files_;
    category_map_t by_category_;
    walk_plan_t plan_;
    std::shared_ptr<const key_filter_t> filter_;
};

} // namespace nv::nvs

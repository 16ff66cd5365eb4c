#pragma once
// The check of one URL: the walk over a plan of the loaded databases, category
// by category, with the key filter of the context.

#include "nvs/lookup/context.h"
#include "nvs/lookup/report.h"
#include "nvs/lookup/walk_plan.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nv::nvs {

class file_t;

// What decided one category of a check: the database and record that matched,
// in a whitelist (the category was suppressed) or a category database.
struct decision_t {
    category_set_t category = 0;
    std::shared_ptr<const file_t> file;
    std::uint32_t record_offset = 0;
    bool whitelist = false;

    friend bool operator==(const decision_t&, const decision_t&) = default;
};

// For every category of the plan whose bit is in the mask, in ascending
// order: its whitelists and, when none matches, its category databases, each
// in plan order, the first match deciding. A category database match adds
// the bit, a whitelist match suppresses that category only. The legal URL is
// the one of a piracy database match and is kept when a category examined
// later also matches. With a key filter in the context, the host keys the
// plan's databases search are hashed and probed up front, and a database is
// entered only when one of its keys passed the filter or it has something
// else to search for the URL. `decisions`, when given, receives one entry per
// category matched or suppressed, in the order examined.
report_t check_categories(index::context_t& context, const walk_plan_t& plan, category_set_t mask,
                          std::vector<decision_t>* decisions = nullptr);

} // namespace nv::nvs

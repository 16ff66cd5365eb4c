#pragma once
// A deliberately plain check walk, the oracle of the lookup tests: per category
// bit ascending, the whitelists and then the category databases in path order,
// each database searched with the section readers' own finds and keys computed
// one by one from the URL, no key filter, no plan, no cache. Slow and obvious.

#include "nvs/index/match.h"
#include "nvs/lookup/file_set.h"
#include "nvs/lookup/report.h"
#include "nvs/lookup/snapshot.h"
#include "nvs/lookup/walk.h"
#include "nvs/url/url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nv::nvs::test {

// The first search of one database that matches the URL: its addresses (IPv4
// networks, IPv4 hosts, IPv6 networks, IPv6 hashes), then host/path keys
// (type 4), the same with parameters (type 5), then text patterns.
nvs::index::match_t reference_find(const nvs::file_t& file, const nvs::url_t& url);

// The check of the URL against the databases, with what decided each category.
nvs::report_t reference_check(const nvs::file_set_t& files, const nvs::url_t& url, nvs::category_set_t mask,
                              std::vector<nvs::decision_t>* decisions = nullptr);

// The decisions as one line, for messages.
std::string describe(const std::vector<nvs::decision_t>& decisions);

// The snapshot's report and decisions for the URL, equal to the reference walk's
// over the snapshot's databases, or a failure saying how they differ.
testing::AssertionResult same_as_reference(const nvs::snapshot_t& snapshot, const nvs::url_t& url,
                                           nvs::category_set_t mask, nvs::report_t* report = nullptr,
                                           std::vector<nvs::decision_t>* decisions = nullptr);

// The match of one database through a snapshot of it alone, as a check finds
// it in its category (or whitelist); a test failure is added when it differs
// from reference_find.
nvs::index::match_t snapshot_find(const nvs::file_t& file, const nvs::url_t& url);

} // namespace nv::nvs::test

#include "nvs/lookup/walk.h"

#include "nvs/file.h"
#include "nvs/index/sorted_records.h"
#include "nvs/lookup/url_find.h"

namespace nv::nvs {

namespace {

index::match_t find_ipv6_network(const file_t& file, index::context_t& context, const ip_address_t& address)
{
    const auto& networks = file.ipv6_networks();
    for (const auto& group : networks.groups()) {
        const auto key = context.ipv6_prefix_key_to_search(address, group.prefix_length);
        if (!key)
            continue;
        const std::uint32_t i = index::lower_bound_key(group.keys, group.count, 16, 0, key->data());
        if (i < group.count && index::field_equals(group.keys, i, 16, 0, key->data(), key->size()))
            return {true, networks.content().offset_of(group.keys + std::size_t(i) * 16)};
    }
    return {};
}

index::match_t find_address(const file_t& file, index::context_t& context, const ip_address_t& address)
{
    if (address.is_v4()) {
        if (const auto match = file.ipv4_networks().find(address.v4_value()); match.found)
            return match;
        return file.ipv4_hosts().find(address.v4_value());
    }
    if (const auto match = find_ipv6_network(file, context, address); match.found)
        return match;
    // Skipped without hashing when there is nothing to compare the key with.
    if (file.ipv6_hashes().size() == 0)
        return {};
    const auto key = context.address_key_to_search(address, 0);
    return key ? file.ipv6_hashes().find(*key) : index::match_t{};
}

// One database of the plan, its searches in order: the URL's addresses, then
// host/path keys (type 4), the same with parameters (type 5), then text
// patterns in the URL's plain text; the first search that matches decides.
// The host keys are those of the context's slots, by the plan's pair numbers.
index::match_t find_in_file(const file_t& file, index::context_t& context, const walk_plan_t& plan,
                            const walk_plan_t::file_keys_t& keys)
{
    const url_t& url = context.url();
    for (const auto& address : url.addresses())
        if (const auto match = find_address(file, context, address); match.found)
            return match;
    const std::uint32_t* run_pairs = plan.run_pairs().data() + keys.run_pairs;
    const index::host_pair_t* pairs = plan.pairs().data();
    const auto& urls = file.urls().runs();
    if (const auto match = index::find_url_records<4>(file.content(), urls, context, run_pairs, pairs); match.found)
        return match;
    if (const auto match = index::find_url_records<5>(file.content(), file.urls_with_params().runs(), context,
                                                      run_pairs + urls.size(), pairs);
        match.found)
        return match;
    if (file.patterns().size() != 0)
        return file.patterns().find(url.str(url_t::format_t::plain));
    return {};
}

} // namespace

report_t check_categories(index::context_t& context, const walk_plan_t& plan, category_set_t mask,
                          std::vector<decision_t>* decisions)
{
    report_t report;
    if ((plan.bits() & mask) == 0)
        return report;
    const auto& files = plan.files();
    const auto& keys = plan.file_keys();

    // The pairs worth a search: held by a database of the mask, applying to
    // the URL, and let through by the filter.
    std::uint64_t wanted = 0;
    for (const auto& category : plan.categories())
        if ((category.bit & mask) != 0)
            wanted |= category.pairs;
    wanted &= plan.applicable_pairs(context.label_count(), context.url().path().size());
    const std::uint64_t passed = context.plan_host_keys(plan.pairs(), wanted) & wanted;
    const std::uint32_t other = walk_plan_t::other_searches_of(context.url().addresses());
    const auto may_match = [passed, other](const auto& k) { return (k.pairs & passed) != 0 || (k.other & other) != 0; };
    const auto matches = [&](std::uint32_t i, index::match_t& match) {
        return may_match(keys[i]) && (match = find_in_file(*files[i], context, plan, keys[i])).found;
    };

    for (const auto& category : plan.categories()) {
        if ((category.bit & mask) == 0 || !may_match(category))
            continue;
        // Whitelists first: a match suppresses this category only.
        std::uint32_t i = category.first;
        index::match_t match;
        for (; i < category.whitelists_end; ++i)
            if (matches(i, match))
                break;
        const bool whitelist = i < category.whitelists_end;
        if (!whitelist) {
            for (; i < category.end; ++i)
                if (matches(i, match))
                    break;
            if (i == category.end)
                continue;
            report.categories |= category.bit;
            // Only a piracy category database carries notices; the legal URL
            // of a category examined earlier stays unless this one has one.
            const file_t& file = *files[i];
            if (file.category() == category_piracy) {
                std::string legal_url = file.legal_url(match.record_offset);
                if (!legal_url.empty())
                    report.legal_url = std::move(legal_url);
            }
        }
        if (decisions)
            decisions->push_back({category.bit, files[i], match.record_offset, whitelist});
    }
    return report;
}

} // namespace nv::nvs

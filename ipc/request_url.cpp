/*
 * Turns a client's check request into a shared URL: the address and parameter counts are checked
 * against their bounds first, then every address is parsed into one set, then the URL is built by
 * parsing raw_url or from the decoded parts. A refused bound throws request_refused_t and a bad
 * address throws a system_error, so in either case no URL is built.
 */
#include "ipc/request_url.h"

#include "proto/urlcheck_client_ipc.pb.h"

#include <boost/system/system_error.hpp>

namespace uc {

using nv::nvs::address_set_t;
using nv::nvs::url_t;

namespace {

// When raw_url is present its parameters are counted, because make_request_url parses raw_url in
// preference to decoded_url.
std::size_t parameter_count(const ClientMessage& request)
{
    if (request.has_raw_url())
        return url_t::count_parameters(request.raw_url());
    return std::size_t(request.decoded_url().parameters_size());
}

void refuse_beyond(std::size_t count, std::size_t bound, const char* what)
{
    // The bound itself is still accepted: 1024 addresses pass, 1025 are refused.
    if (count > bound)
        throw request_refused_t("CHECK_URL_REQUEST: " + std::to_string(count) + " " + what + ", at most " +
                                std::to_string(bound));
}

} // namespace

void check_request_bounds(std::size_t addresses, std::size_t parameters)
{
    refuse_beyond(addresses, max_request_addresses, "addresses");
    refuse_beyond(parameters, max_request_parameters, "parameters");
}

request_refused_t::request_refused_t(const std::string& operation)
    : nv::cf_system_error_t(nv::make_error_code(nv::EC_INVALID_ARGUMENT), operation)
{
}

url_t url_from_decoded(const DecodedUrl& decoded, address_set_t addresses)
{
    url_t::parameters_t parameters;
    // Names and values are summed first, so the reserve below sizes both the entries and their
    // text in one step.
    std::size_t text_size = 0;
    for (const auto& p : decoded.parameters())
        text_size += p.name().size() + p.value().size();
    parameters.reserve(std::size_t(decoded.parameters_size()), text_size);
    for (const auto& p : decoded.parameters())
        parameters.push_back(p.name(), p.has_value() ? std::string_view(p.value()) : std::string_view());
    return url_t({}, {}, {}, decoded.has_host() ? decoded.host() : std::string(), decoded.path(), std::move(parameters),
                 {}, std::nullopt, std::move(addresses));
}

std::shared_ptr<const url_t> make_request_url(const ClientMessage& request)
{
    // Bounds first: a request beyond them costs no parsing at all.
    check_request_bounds(std::size_t(request.addresses().ip_size()), parameter_count(request));

    // Addresses next: a bad one fails the request before the URL is parsed.
    address_set_t addresses;
    // One scope table serves every address of the request, so each interface name is looked up
    // once.
    nv::nvs::scope_names_t scopes;
    for (const auto& entry : request.addresses().ip()) {
        auto address = nv::nvs::parse_ip_address(entry.address(), scopes);
        if (!address)
            throw boost::system::system_error(make_error_code(boost::system::errc::invalid_argument), "parse address");
        addresses.insert(*address);
    }
    if (request.has_raw_url())
        return std::make_shared<const url_t>(request.raw_url(), std::move(addresses));
    return std::make_shared<const url_t>(url_from_decoded(request.decoded_url(), std::move(addresses)));
}

} // namespace uc

#pragma once
// Building the URL of a client's check request, within the bounds of one request.

#include "common/exception.h"
#include "nvs/url/url.h"

#include <cstddef>
#include <memory>

namespace uc {

class ClientMessage;
class DecodedUrl;

// The most addresses and query parameters one check request may carry. A
// client sends the few addresses its resolver gave for the host, and real
// URLs carry some dozens of parameters; these bounds lie far beyond both, and
// keep what one request costs small whatever its shape.
constexpr std::size_t max_request_addresses = 1024;
constexpr std::size_t max_request_parameters = 65536;

// A request beyond those bounds. It carries EC_INVALID_ARGUMENT; the request
// is refused as a whole before any of it is checked, and the client is told so.
class request_refused_t : public nv::cf_system_error_t {
public:
    explicit request_refused_t(const std::string& operation);
};

// Throws request_refused_t when `addresses` or `parameters` passes its bound.
void check_request_bounds(std::size_t addresses, std::size_t parameters);

// A URL from parts the client has already decoded: host (empty when absent),
// path and parameters (value empty when absent) exactly as sent, with no
// decoding, case change or Punycode processing; no scheme, user, password,
// fragment or port.
nv::nvs::url_t url_from_decoded(const DecodedUrl& decoded, nv::nvs::address_set_t addresses = {});

// The URL of a CHECK_URL_REQUEST: `raw_url` parsed when present, otherwise
// `decoded_url` (the caller has checked that one of them is there), with every
// entry of `addresses`. Throws request_refused_t when the request carries more
// than max_request_addresses addresses or max_request_parameters parameters
// (counted before anything is parsed), and boost::system::system_error with
// errc::invalid_argument when an address is neither IPv6 nor IPv4
// (see parse_ip_address); no URL is built then. Each interface name of an
// address scope is looked up once per request.
std::shared_ptr<const nv::nvs::url_t> make_request_url(const ClientMessage& request);

} // namespace uc

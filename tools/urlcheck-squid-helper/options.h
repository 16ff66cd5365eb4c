// What the helper is told on its command line, as the line protocol and the
// answers need it.
#pragma once

#include <cstdint>
#include <string>

namespace squid_helper {

// Squid's two helper interfaces a URL filter can serve.
enum class interface_t {
    external_acl, // external_acl_type ... %URI: OK when blocked, ERR otherwise
    url_rewriter, // url_rewrite_program: OK status=302 url=... when blocked, ERR otherwise
};

// The answer when the daemon cannot give a verdict.
enum class on_error_t { allow, deny, bh };

struct helper_options_t {
    interface_t interface = interface_t::external_acl;
    // The redirect of a blocked request (URL rewriter): %u, %c, %l, %%.
    std::string rewrite_template;
    // A request blocked only for a copyright owner's notice goes straight to
    // the legal URL the notice names, when it names one.
    bool legal_redirect = false;
    // Bit v for nv.UrlCategory value v: the categories that block.
    std::uint64_t blocking = ~std::uint64_t{0};
    on_error_t on_error = on_error_t::bh;
};

} // namespace squid_helper

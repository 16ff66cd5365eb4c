// What a client's request carries that one check may not carry without bound,
// counted in its wire form before the message is parsed: ten million
// addresses of a few bytes each would become a gigabyte of parsed objects
// before the bound on addresses could refuse them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace uc {

struct request_census_t {
    std::optional<std::uint32_t> serial;
    std::size_t addresses = 0;          // entries of `addresses`
    std::size_t decoded_parameters = 0; // parameters of `decoded_url`
};

// The census of a uc.ClientMessage in wire form, in one pass that allocates
// nothing; nothing when the bytes are not well-formed (parsing then says why).
std::optional<request_census_t> take_census(std::string_view bytes);

} // namespace uc

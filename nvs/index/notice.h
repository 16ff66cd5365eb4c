#pragma once
// A notice of section type 8: a JSON text, stored as raw deflate, whose
// "legalURL" member names the legal alternative of a piracy record. The
// bounds below are what a database may hold; a file that exceeds one is
// refused whole as bad_file_format, and the tool that builds databases
// refuses such notices before it writes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv::nvs::index {

// The longest notice text: a short JSON object in practice. Inflation stops
// one byte past it, however much the compressed data would give.
constexpr std::size_t max_notice_size = 64 * 1024;

// The longest legal URL a notice may name: it goes into every answer for a
// matching URL, whose frame must stay small.
constexpr std::size_t max_legal_url_size = 4 * 1024;

// Raw-inflates a notice as the reader does: output in 4096-byte steps until
// the input is used up, never beyond max_notice_size. Raises bad_file_format
// for an inflater failure, the end of the deflate stream, or a text longer
// than max_notice_size.
std::string inflate_notice(const std::uint8_t* data, std::uint32_t size);

// The "legalURL" string of a notice text (the first member of that name of a
// top-level JSON object); empty when the text is not a JSON object or the
// member is missing or not a string.
std::string legal_url_of(std::string_view notice);

} // namespace nv::nvs::index

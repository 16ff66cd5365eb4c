#pragma once
// Why a database file is refused before a byte of it is read: it is not a
// plain file, or someone other than its owner could change it after it has
// been verified (the mapping shows every later write).

#include <boost/system/error_code.hpp>

namespace nv::nvs::io {

enum class refusal_t : int {
    none = 0,
    not_regular_file = 1,
    writable_by_others = 2,
    folder_writable_by_others = 3, // and without the sticky bit
};

// The single instance of the category named "nv.nvs.refusal".
const boost::system::error_category& refusal_category() noexcept;

boost::system::error_code make_error_code(refusal_t r) noexcept;

} // namespace nv::nvs::io

namespace boost::system {
template <>
struct is_error_code_enum<nv::nvs::io::refusal_t> : std::true_type {
};
} // namespace boost::system

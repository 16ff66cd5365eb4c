/*
 * Registers refusal_t as a Boost error category, so that a refusal travels as an error_code.
 * make_error_code pairs the enum value with one category object, and message turns the value back
 * into text.
 */
#include "nvs/io/refusal.h"

#include <string>

namespace nv::nvs::io {

namespace {

class category_t final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "nv.nvs.refusal"; }

    std::string message(int value) const override
    {
        switch (value) {
        case int(refusal_t::none):
            return "Success";
        case int(refusal_t::not_regular_file):
            return "Not a regular file";
        case int(refusal_t::writable_by_others):
            return "Writable by others";
        case int(refusal_t::folder_writable_by_others):
            return "In a folder writable by others without the sticky bit";
        default:
            // Any value outside the enum, which an int cast allows, falls through to here.
            return "Unknown";
        }
    }
};

} // namespace

const boost::system::error_category& refusal_category() noexcept
{
    // Built on the first call; every refusal code shares this one object.
    static const category_t instance;
    return instance;
}

boost::system::error_code make_error_code(refusal_t r) noexcept
{
    return {int(r), refusal_category()};
}

} // namespace nv::nvs::io

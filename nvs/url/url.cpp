/*
 * Stores query parameters as one text with 32-bit end offsets. Builds each of the URL's two text
 * forms on first request and keeps it in a mutable member.
 */
#include "nvs/url/url.h"

#include <limits>
#include <stdexcept>

namespace nv::nvs {

url_t::parameters_t::parameters_t(std::initializer_list<parameter_t> parameters)
{
    std::size_t text_size = 0;
    for (const auto& p : parameters)
        text_size += p.name.size() + p.value.size();
    reserve(parameters.size(), text_size);
    for (const auto& p : parameters)
        push_back(p.name, p.value);
}

void url_t::parameters_t::reserve(std::size_t count, std::size_t text_size)
{
    text_.reserve(text_size);
    // There are two offsets per parameter: the end of the name and the end of the value.
    ends_.reserve(2 * count);
}

void url_t::parameters_t::push_back(std::string_view name, std::string_view value)
{
    text_ += name;
    end_here();
    text_ += value;
    end_here();
}

void url_t::parameters_t::end_here()
{
    // The offsets are 32 bits wide, so any text length above that cannot be recorded; the check
    // runs after the text is appended.
    if (text_.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("URL parameters above 4 GiB");
    ends_.push_back(std::uint32_t(text_.size()));
}

url_t::url_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
             parameters_t parameters, std::string fragment, std::optional<std::uint16_t> port, address_set_t addresses)
    : scheme_(std::move(scheme)),
      user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)),
      path_(std::move(path)),
      parameters_(std::move(parameters)),
      fragment_(std::move(fragment)),
      port_(port),
      addresses_(std::move(addresses))
{
}

const std::string& url_t::str(format_t format) const
{
    if (format == format_t::plain) {
        // An empty member is the only sign that a form is not yet built; it is tested and filled
        // without a lock.
        if (plain_.empty())
            plain_ = build_plain();
        return plain_;
    }
    if (escaped_.empty())
        escaped_ = build_escaped();
    return escaped_;
}

} // namespace nv::nvs

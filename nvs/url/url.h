#pragma once
// The URL object every check works on: a URL split into its components, decoded
// and with a canonical host, plus the client's addresses of the host.
//
// A url_t never changes after construction, apart from its two cached text
// forms, which are filled on first request without a lock: once the object is
// shared between threads, each form must be requested from one thread only (the
// database worker asks only for `plain`, the event-loop thread only for `escaped`).

#include "nvs/url/address.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::nvs {

class url_t {
public:
    // Selects a text form.
    enum class format_t : int {
        escaped = 0, // percent-escaped, Punycode host: CloudD requests and the log
        plain = 1,   // decoded as stored: database text patterns and parameter keys
    };

    // One query parameter, as views of the URL's parameter text: valid while
    // the URL (or the parameters_t it came from) lives. Duplicates and empty
    // items of a query are kept.
    struct parameter_t {
        std::string_view name;
        std::string_view value; // empty when the item had no '=' or nothing behind it

        // `name`, then '=' and `value` when `value` is not empty (so an empty value
        // prints without '='); both through url_encode in the escaped form. The
        // plain text is the text whose digest makes a database parameter key.
        std::string str(format_t format) const;
        void append_to(std::string& out, format_t format) const;

        friend bool operator==(const parameter_t&, const parameter_t&) = default;
    };

    // The query parameters of a URL in order: their names and values one after
    // the other in one text, and where each ends. A parameter costs its text and
    // two 32-bit offsets, so a query of many tiny items stays about as small as
    // the query itself.
    class parameters_t {
    public:
        class iterator_t;

        parameters_t() = default;
        // Copies the texts of the views.
        parameters_t(std::initializer_list<parameter_t> parameters);

        // Makes room for `count` parameters of `text_size` bytes of text in all.
        void reserve(std::size_t count, std::size_t text_size);
        // Appends a parameter. Throws std::length_error when the text would
        // pass 4 GiB (no request comes near it).
        void push_back(std::string_view name, std::string_view value);
        // Appends the name with `decode(out, text)` (which appends to out), then
        // the value likewise: parameters are decoded straight into the text.
        template <class Decode>
        void push_back_decoded(std::string_view name, std::string_view value, Decode decode)
        {
            decode(text_, name);
            end_here();
            decode(text_, value);
            end_here();
        }

        std::size_t size() const noexcept { return ends_.size() / 2; }
        bool empty() const noexcept { return ends_.empty(); }
        parameter_t operator[](std::size_t i) const noexcept
        {
            const std::size_t name_begin = i == 0 ? 0 : ends_[2 * i - 1];
            const std::string_view text = text_;
            return {text.substr(name_begin, ends_[2 * i] - name_begin),
                    text.substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i])};
        }
        iterator_t begin() const noexcept;
        iterator_t end() const noexcept;

        friend bool operator==(const parameters_t&, const parameters_t&) = default;

    private:
        void end_here();

        std::string text_;
        std::vector<std::uint32_t> ends_; // per parameter: end of the name, end of the value
    };

    // Parses and normalises a raw URL. The text need not be NUL-terminated and may
    // hold any bytes; parsing never fails (only an allocation failure can leave
    // it): bad escapes keep a component as written, an unusable port is left out,
    // an undecodable Punycode label becomes empty. Database entries, which carry no
    // scheme, are read through this same constructor.
    explicit url_t(std::string_view text, address_set_t addresses = {});

    // Takes the components exactly as given: nothing is decoded, lower-cased or
    // converted.
    url_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
          parameters_t parameters, std::string fragment, std::optional<std::uint16_t> port, address_set_t addresses);

    // Text in front of the first "://", letter case kept; empty if none.
    const std::string& scheme() const { return scheme_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // UTF-8; for a parsed URL without the dots at its ends, Punycode labels
    // decoded, ASCII letters in lower case.
    const std::string& host() const { return host_; }
    // For a parsed URL empty or beginning with '/'.
    const std::string& path() const { return path_; }
    const parameters_t& parameters() const { return parameters_; }

    // The number of parameters the parser would read from the text, found
    // without reading them: what a caller that bounds the parameters of a
    // request asks before it builds the URL.
    static std::size_t count_parameters(std::string_view text) noexcept;
    const std::string& fragment() const { return fragment_; }
    // Absent when none was written or it was not a number from 0 to 65535.
    std::optional<std::uint16_t> port() const { return port_; }
    const address_set_t& addresses() const { return addresses_; }

    // The text form, built on the first call and kept (an empty form is rebuilt
    // on every call). See the class comment for threads.
    const std::string& str(format_t format) const;

    // All parameter texts in order, joined by '&'; a separator is written only
    // after something, so empty leading parameters add nothing.
    std::string query_string(format_t format) const;

private:
    std::string build_escaped() const;
    std::string build_plain() const;
    void append_query_string(std::string& out, format_t format) const;

    std::string scheme_;
    std::string user_;
    std::string password_;
    std::string host_;
    std::string path_;
    parameters_t parameters_;
    std::string fragment_;
    std::optional<std::uint16_t> port_;
    address_set_t addresses_;
    mutable std::string escaped_;
    mutable std::string plain_;
};

// Walks the parameters by index, handing out views.
class url_t::parameters_t::iterator_t {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = parameter_t;
    using difference_type = std::ptrdiff_t;

    iterator_t() = default;
    iterator_t(const parameters_t* parameters, std::size_t index) noexcept : parameters_(parameters), index_(index) {}
    parameter_t operator*() const noexcept { return (*parameters_)[index_]; }
    iterator_t& operator++() noexcept
    {
        ++index_;
        return *this;
    }
    iterator_t operator++(int) noexcept
    {
        iterator_t old = *this;
        ++index_;
        return old;
    }
    friend bool operator==(const iterator_t& a, const iterator_t& b) noexcept { return a.index_ == b.index_; }

private:
    const parameters_t* parameters_ = nullptr;
    std::size_t index_ = 0;
};

inline url_t::parameters_t::iterator_t url_t::parameters_t::begin() const noexcept
{
    return {this, 0};
}
inline url_t::parameters_t::iterator_t url_t::parameters_t::end() const noexcept
{
    return {this, size()};
}

using parameter_t = url_t::parameter_t;

} // namespace nv::nvs

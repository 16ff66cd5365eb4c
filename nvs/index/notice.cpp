#include "nvs/index/notice.h"

#include "nvs/index/error.h"

#include <json.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace nv::nvs::index {

namespace {

class inflater_t {
public:
    inflater_t()
    {
        if (inflateInit2(&stream_, -15) != Z_OK)
            throw_error(error_t::bad_file_format);
    }
    ~inflater_t() { inflateEnd(&stream_); }
    inflater_t(const inflater_t&) = delete;
    inflater_t& operator=(const inflater_t&) = delete;

    z_stream* operator->() noexcept { return &stream_; }
    z_stream* get() noexcept { return &stream_; }

private:
    z_stream stream_{};
};

struct json_free_t {
    void operator()(json_value* value) const noexcept { json_value_free(value); }
};

using json_ptr_t = std::unique_ptr<json_value, json_free_t>;

constexpr std::string_view legal_url_member = "legalURL";

} // namespace

std::string inflate_notice(const std::uint8_t* data, std::uint32_t size)
{
    constexpr std::size_t step = 4096;
    inflater_t inflater;
    inflater->next_in = const_cast<Bytef*>(data);
    inflater->avail_in = size;
    std::string out;
    // Notices are streams without a final block, so the end of the input is
    // the end of the notice. Output still held by the inflater when the input
    // is used up is collected too, so that a notice of any allowed length
    // comes whole. One byte of room past the bound tells a notice that is too
    // long, and a few compressed bytes can stand for any amount: the inflater
    // is never offered more.
    for (;;) {
        const std::size_t used = out.size();
        const std::size_t room = std::min(step, max_notice_size + 1 - used);
        out.resize(used + room);
        inflater->next_out = reinterpret_cast<Bytef*>(out.data() + used);
        inflater->avail_out = uInt(room);
        const int result = inflate(inflater.get(), Z_NO_FLUSH);
        out.resize(used + room - inflater->avail_out);
        if (out.size() > max_notice_size)
            throw_error(error_t::bad_file_format);
        if (result == Z_BUF_ERROR && inflater->avail_in == 0)
            break; // nothing left to give after a full output step
        if (result != Z_OK)
            throw_error(error_t::bad_file_format);
        if (inflater->avail_in == 0 && inflater->avail_out != 0)
            break;
    }
    return out;
}

std::string legal_url_of(std::string_view notice)
{
    const json_ptr_t root(json_parse(notice.data(), notice.size()));
    if (!root || root->type != json_object)
        return {};
    for (unsigned i = 0; i < root->u.object.length; ++i) {
        const auto& entry = root->u.object.values[i];
        if (std::string_view(entry.name, entry.name_length) != legal_url_member)
            continue;
        if (entry.value->type != json_string)
            return {};
        return std::string(entry.value->u.string.ptr, entry.value->u.string.length);
    }
    return {};
}

} // namespace nv::nvs::index

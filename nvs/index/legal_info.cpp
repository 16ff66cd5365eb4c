/*
 * Reads the legal-info section into a map from record offset to the place of a notice in the
 * mapping and an index into a list of legal URLs, which are extracted once at construction;
 * legal_url answers from that list without inflating, while find inflates again on every call.
 */
#include "nvs/index/legal_info.h"

#include "nvs/index/cursor.h"
#include "nvs/index/error.h"

namespace nv::nvs::index {

legal_info_t::legal_info_t(const content_t& content)
{
    const auto section = content.section(content_t::type_t::legal_info);
    if (!section || section->size == 0)
        return;
    const std::uint8_t* const base = section->data;
    const std::uint32_t size = section->size;
    if (size < 4)
        throw_error(error_t::bad_file_format);
    const std::uint32_t count = load32(base);
    // After the count come a table of count keys and a table of count blob offsets; the check
    // demands 12 bytes per entry after the count word, so a count of 2 needs at least 28 bytes,
    // and the 64-bit product keeps a large count from wrapping.
    if (count > 0 && std::uint64_t(count) * 12 > size - 4)
        throw_error(error_t::bad_file_format);
    // Blob offset -> index of its legal URL: a directory whose entries all
    // name one blob costs one inflation, not one per entry.
    std::map<std::uint32_t, std::uint32_t> inflated;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t key = load32(base + 4 + std::size_t(i) * 4);
        const std::uint32_t blob = load32(base + 4 + std::size_t(count) * 4 + std::size_t(i) * 4);
        // Blob offsets are relative to the section start and must leave room for the 4-byte length
        // word.
        if (std::uint64_t(blob) + 4 > size)
            throw_error(error_t::bad_file_format);
        const std::uint32_t length = load32(base + blob);
        // An empty blob records no notice for its key.
        if (length == 0)
            continue;
        if (length > size - blob - 4)
            throw_error(error_t::bad_file_format);
        // A repeated blob reuses the URL index of its first occurrence; index 0, the empty URL,
        // remains when the notice names none.
        const auto [known, fresh] = inflated.try_emplace(blob, 0);
        if (fresh) {
            std::string url = legal_url_of(inflate_notice(base + blob + 4, length));
            if (url.size() > max_legal_url_size)
                throw_error(error_t::bad_file_format);
            if (!url.empty()) {
                known->second = std::uint32_t(urls_.size());
                urls_.push_back(std::move(url));
            }
        }
        // A key listed twice keeps its last entry.
        notices_.insert_or_assign(key, notice_t{base + blob + 4, length, known->second});
    }
}

std::string_view legal_info_t::legal_url(std::uint32_t record_offset) const noexcept
{
    const auto it = notices_.find(record_offset);
    // Index 0 yields an empty view.
    return it == notices_.end() ? std::string_view() : std::string_view(urls_[it->second.url]);
}

std::optional<std::string> legal_info_t::find(std::uint32_t record_offset) const
{
    const auto it = notices_.find(record_offset);
    if (it == notices_.end())
        return std::nullopt;
    return inflate_notice(it->second.data, it->second.size);
}

} // namespace nv::nvs::index

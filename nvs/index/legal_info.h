#pragma once
// Section type 8: compressed notices (a JSON text with the legal alternative
// URL) keyed by the record offset of the record they belong to. Each notice
// is inflated and its legal URL taken out once, when the database is opened;
// only the legal URLs are kept, the notices stay compressed in the mapping.

#include "nvs/index/content.h"
#include "nvs/index/notice.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::nvs::index {

class legal_info_t {
public:
    // One notice: where its deflate data lies in the mapping, and its legal URL.
    struct notice_t {
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        std::uint32_t url = 0; // index of its legal URL; 0: none
    };

    // Raises bad_file_format for a directory or blob past the section end, for
    // any inflater failure (the end of a deflate stream included), for a
    // notice longer than max_notice_size and for a legal URL longer than
    // max_legal_url_size. Entries sharing one blob inflate it once.
    explicit legal_info_t(const content_t& content);

    // The legal URL of the notice of a record offset; empty when there is no
    // notice, or it names none (not a JSON object, no "legalURL" string).
    std::string_view legal_url(std::uint32_t record_offset) const noexcept;

    // The text of the notice of a record offset, inflated anew (for tools that
    // show it), or nothing when there is none.
    std::optional<std::string> find(std::uint32_t record_offset) const;

    // Every notice kept, by record offset.
    const std::map<std::uint32_t, notice_t>& notices() const noexcept { return notices_; }

private:
    std::map<std::uint32_t, notice_t> notices_;
    std::vector<std::string> urls_{std::string()}; // the legal URLs, the empty one first
};

} // namespace nv::nvs::index

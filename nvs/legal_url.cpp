// The legal alternative URL of a piracy notice.
#include "nvs/file.h"

namespace nv::nvs {

std::string file_t::legal_url(std::uint32_t record_offset) const
{
    return std::string(legal_info_.legal_url(record_offset));
}

} // namespace nv::nvs

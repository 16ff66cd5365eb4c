/*
 * Provides the shared tools the database tests rely on. These load the repository's test key once,
 * manage a temporary directory that is removed afterwards, write files, and assemble signed images
 * either from sections or from an explicit header table. They also produce raw deflate streams,
 * which end non-final unless asked otherwise, for notices, and build notice sections. Finally,
 * they open a file through file_t and return the error code instead of throwing.
 */
#include "tests/support/nvs_fixture.h"

#include "nvs/file.h"

#include <boost/system/system_error.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace nv::nvs::test {

std::string test_private_key_path()
{
    return std::string(NORVA_SOURCE_DIR) + "/keys/test-private-DO-NOT-USE.pem";
}
std::string test_public_key_path()
{
    return std::string(NORVA_SOURCE_DIR) + "/keys/test-public.pem";
}

const index::dsa_key_t& test_key()
{
    // The function-local static reads the PEM only on the first call. If reading throws, the next
    // call tries again.
    static const index::dsa_key_t key = index::dsa_key_t::read_private_pem(test_private_key_path());
    return key;
}

temp_dir_t::temp_dir_t()
{
    // mkdtemp replaces the trailing XXXXXX of the buffer in place, so after success `pattern`
    // holds the created directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "norva-nvs-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir_t::~temp_dir_t()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir_t::file(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

void write_file(const std::string& path, const bytes_t& bytes)
{
    // An existing file is truncated. The single stream check after writing also catches a failed
    // open, because writing to an unopened stream sets its failure state.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, std::string_view text)
{
    write_file(path, bytes_t(text.begin(), text.end()));
}

bytes_t database(const std::map<unsigned, bytes_t>& sections, std::string_view name, const index::header_date_t& date)
{
    // The vector is sized by the highest index plus one, and the indexes not given stay empty. For
    // example, keys {0, 4} give five sections with 1 to 3 empty, and an empty map gives no
    // sections.
    std::vector<bytes_t> by_index(sections.empty() ? 0 : sections.rbegin()->first + 1);
    for (const auto& [i, bytes] : sections)
        by_index[i] = bytes;
    return index::assemble(by_index, date, name, test_key());
}

bytes_t signed_layout(const std::vector<std::uint32_t>& table, std::string_view name, const bytes_t& body,
                      std::size_t signed_size)
{
    // The table goes into the header exactly as given. Padding is added before the signature is
    // appended, so the signature covers the zero bytes too.
    bytes_t image = index::header_bytes(table, {2024, 1, 2, 3, 4, 5}, name);
    image.insert(image.end(), body.begin(), body.end());
    if (image.size() < signed_size)
        image.resize(signed_size, 0);
    index::append_signature(image, test_key());
    return image;
}

bytes_t bytes_of(std::string_view text)
{
    return bytes_t(text.begin(), text.end());
}

bytes_t deflate_raw(std::string_view text, bool final_block)
{
    z_stream s{};
    // A window of -15 selects raw deflate, with no zlib header or trailer.
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The buffer is sized from deflateBound plus some slack, so that one deflate call can emit the
    // whole stream.
    bytes_t out(deflateBound(&s, uLong(text.size())) + 64);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = uInt(text.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    // Z_SYNC_FLUSH leaves the stream open and ends it with an empty non-final stored block, while
    // Z_FINISH ends it with a final block.
    const int result = deflate(&s, final_block ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(out.size() - s.avail_out);
    // The stream is released before the result is checked, so it is freed on failure as well.
    deflateEnd(&s);
    if (result != (final_block ? Z_STREAM_END : Z_OK))
        throw std::runtime_error("deflate failed");
    return out;
}

bytes_t deflate_zeros(std::size_t count)
{
    z_stream s{};
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // One 1 MiB zero buffer is fed again for each slice. For example, a count of 3 MiB + 5 takes
    // four slices, and only the last 5-byte slice is flushed with Z_SYNC_FLUSH.
    const bytes_t zeros(1 << 20, 0);
    bytes_t out, chunk(1 << 16);
    std::size_t left = count;
    // The do-while loop runs once even when count is 0, so the output is then just the sync
    // flush's empty stored block.
    do {
        const std::size_t slice = std::min(left, zeros.size());
        left -= slice;
        s.next_in = const_cast<Bytef*>(zeros.data());
        s.avail_in = uInt(slice);
        const int flush = left ? Z_NO_FLUSH : Z_SYNC_FLUSH;
        // Output is drained in 64 KiB chunks for as long as deflate fills a chunk completely.
        do {
            s.next_out = chunk.data();
            s.avail_out = uInt(chunk.size());
            if (deflate(&s, flush) == Z_STREAM_ERROR) {
                deflateEnd(&s);
                throw std::runtime_error("deflate failed");
            }
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - s.avail_out));
        } while (s.avail_out == 0);
    } while (left);
    deflateEnd(&s);
    return out;
}

bytes_t legal_section(const std::vector<std::pair<std::uint32_t, bytes_t>>& entries)
{
    bytes_t out;
    index::put32(out, std::uint32_t(entries.size()));
    for (const auto& e : entries)
        index::put32(out, e.first);
    // Blob offsets are measured from the section start, as in build_image's notice section. The
    // first blob starts after the count and the 8 bytes per entry of keys and offsets.
    std::uint32_t at = std::uint32_t(4 + 8 * entries.size());
    for (const auto& e : entries) {
        index::put32(out, at);
        at += std::uint32_t(4 + e.second.size());
    }
    for (const auto& e : entries) {
        index::put32(out, std::uint32_t(e.second.size()));
        out.insert(out.end(), e.second.begin(), e.second.end());
    }
    return out;
}

// A failed construction of file_t shows up as a system_error. Success gives a default-constructed
// error code.
boost::system::error_code open_error(const std::string& path, std::string* what)
{
    try {
        const file_t file(path);
        return {};
    } catch (const boost::system::system_error& e) {
        if (what)
            *what = e.what();
        return e.code();
    }
}

boost::system::error_code open_bytes_error(const temp_dir_t& dir, const bytes_t& bytes)
{
    const std::string path = dir.file("test.nvs");
    write_file(path, bytes);
    return open_error(path);
}

} // namespace nv::nvs::test

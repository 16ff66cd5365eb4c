/*
 * Manages ipc_buffer storage. resize either only moves the size or replaces storage with a
 * capacity chosen by grown_capacity; shrink releases storage down to an exact capacity;
 * size_with_frame checks whether one more frame fits under a limit.
 */
#include "ipc/ipc_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ipc/frame.h"

namespace nv {

std::uint32_t ipc_buffer::grown_capacity(std::uint32_t capacity, std::uint32_t n) noexcept
{
    // 64-bit arithmetic: capacity * 1.5 passes 32 bits for capacities above 2.8 GB.
    const std::uint64_t grown = std::uint64_t{capacity} + capacity / 2;
    // Example: capacity 1000 and n 1200 give max(1500, 1200) = 1500; capacity 0 and n 16 give 16;
    // a 4,000,000,000 capacity grows to 6e9, which is clamped to max_size.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(grown, n), max_size));
}

void ipc_buffer::resize(std::uint32_t n, bool discard)
{
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    const std::uint32_t capacity = grown_capacity(capacity_, n);
    // The new block is allocated before the old one is released, so a bad_alloc leaves the buffer
    // untouched. Bytes beyond the copied prefix are left uninitialized.
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (!discard && size_ != 0)
        std::memcpy(storage.get(), storage_.get(), std::min(n, size_));
    storage_ = std::move(storage);
    capacity_ = capacity;
    size_ = n;
}

void ipc_buffer::shrink(std::uint32_t capacity)
{
    if (capacity_ <= capacity)
        return;
    std::unique_ptr<std::uint8_t[]> storage;
    // A capacity of 0 leaves storage null rather than allocating zero bytes.
    if (capacity != 0) {
        storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (size_ != 0)
            std::memcpy(storage.get(), storage_.get(), std::min(size_, capacity));
    }
    storage_ = std::move(storage);
    capacity_ = capacity;
    size_ = std::min(size_, capacity);
}

void ipc_buffer::swap(ipc_buffer& other) noexcept
{
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(storage_, other.storage_);
}

std::optional<std::uint32_t> size_with_frame(std::uint32_t size, std::size_t message_size, std::uint32_t limit) noexcept
{
    // Subtract from the limit instead of adding to the size, so nothing can wrap.
    if (size > limit || limit - size < ipc_frame_header_size)
        return std::nullopt;
    // Example: size 10, message 100 and limit 120 give room 106, so 100 fits and the result is
    // 114; a message of 107 is refused.
    const std::uint32_t room = limit - size - ipc_frame_header_size;
    if (message_size > room)
        return std::nullopt;
    return size + ipc_frame_header_size + static_cast<std::uint32_t>(message_size);
}

} // namespace nv

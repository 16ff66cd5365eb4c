/*
 * Tests the growable byte buffer used for IPC and the helpers for its 4-byte length-prefixed
 * frames. grown_capacity's table traces how a needed size and the current capacity give a new
 * capacity, including rounding and saturation at 32 bits. The resize, shrink and swap tests pin
 * when storage is reused, kept or given back, and what bytes survive. size_with_frame is checked
 * for staying within a limit without wrapping. The frame helpers are checked for byte order, for
 * the accepted length range and for how the head of a receive buffer is judged.
 */
#include "ipc/ipc_buffer.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/frame.h"

namespace nv {
namespace {

// The ceiling that capacities, sizes and limits saturate at, since all of them are 32-bit.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The rows follow max(n, capacity * 3 / 2) with the product rounded down and capped at u32_max;
// for example, capacity 4 and n 5 give max(5, 6) = 6, while capacity 100 and n 300 give 300
// because the request is larger.
TEST(IpcBuffer, GrownCapacityIsTheLargerOfRequestAndOneAndAHalfSaturated)
{
    struct row_t {
        std::uint32_t capacity, n, expected;
    };
    // 2e9 * 1.5 = 3e9 still fits below u32_max (about 4.29e9), so that row grows normally; the row
    // after it is the first one that has to saturate.
    const row_t rows[] = {
        {0, 4, 4},
        {1, 2, 2}, // 1 * 1.5 rounds down to 1
        {4, 5, 6},
        {100, 101, 150},
        {101, 102, 151}, // 151.5 rounded down
        {100, 300, 300},
        {2'000'000'000, 2'000'000'001, 3'000'000'000},
        {3'000'000'000, 3'000'000'001, u32_max}, // 4.5e9 would wrap in 32 bits
        {u32_max - 1, u32_max, u32_max},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE("capacity " + std::to_string(row.capacity) + ", n " + std::to_string(row.n));
        EXPECT_EQ(ipc_buffer::grown_capacity(row.capacity, row.n), row.expected);
    }
}

TEST(IpcBuffer, GrowingKeepsContentsAndShrinkingKeepsStorage)
{
    ipc_buffer buffer;
    EXPECT_EQ(buffer.capacity(), 0u);
    // Growing from capacity 0 gives max(10, 0) = 10, so the capacity is exactly the requested
    // size.
    buffer.resize(10);
    std::memcpy(buffer.data(), "0123456789", 10);
    const std::uint8_t* first = buffer.data();

    // Only the size drops; the capacity of 10 and the bytes stay, which is what lets the next
    // resize(10) reuse the same pointer.
    buffer.resize(0);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 10u);
    buffer.resize(10);
    EXPECT_EQ(buffer.data(), first) << "storage within capacity must be reused";
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789", 10), 0);

    // Going past capacity 10 reallocates to max(11, 15) = 15, and the 10 bytes in use must be
    // carried over to the new storage.
    buffer.resize(11); // 10 * 1.5
    EXPECT_EQ(buffer.capacity(), 15u);
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789", 10), 0) << "contents lost while growing";

    // Shrinking the size to 4 and growing back to 15 stays within capacity, so no copy happens and
    // bytes 4 to 9 still hold their old values.
    buffer.resize(4);
    buffer.resize(15);
    EXPECT_EQ(buffer.capacity(), 15u) << "capacity never shrinks";
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789", 10), 0);

    // Growing from a shorter size copies only what the size covered.
    buffer.resize(3);
    // 40 is more than 15 * 1.5 = 22, so the request wins and the capacity is exactly 40; only the
    // 3 bytes covered by the size are guaranteed to survive.
    buffer.resize(40);
    EXPECT_EQ(buffer.capacity(), 40u);
    EXPECT_EQ(std::memcmp(buffer.data(), "012", 3), 0);
}

// shrink(limit) reallocates down to the limit only when the capacity is above it, and keeps the
// size and the bytes in use; a limit of 0 on an empty buffer frees the storage entirely.
TEST(IpcBuffer, ShrinkGivesStorageBackKeepingTheContents)
{
    ipc_buffer buffer;
    buffer.resize(1000);
    std::memcpy(buffer.data(), "0123456789", 10);
    buffer.resize(10);
    // The capacity of 1000 is not above 2000, so nothing changes.
    buffer.shrink(2000);
    EXPECT_EQ(buffer.capacity(), 1000u) << "a smaller buffer is left alone";
    buffer.shrink(64);
    EXPECT_EQ(buffer.capacity(), 64u);
    EXPECT_EQ(buffer.size(), 10u);
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789", 10), 0);
    buffer.resize(0);
    buffer.shrink(0);
    EXPECT_EQ(buffer.capacity(), 0u);
    // With no storage left, data() is null; the resize(5) that follows then grows from 0 like a
    // new buffer, to exactly 5.
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.resize(5);
    EXPECT_EQ(buffer.capacity(), 5u);
}

TEST(IpcBuffer, SwapExchangesStorageSizeAndCapacity)
{
    ipc_buffer a;
    ipc_buffer b;
    a.resize(8);
    std::memcpy(a.data(), "abcdefgh", 8);
    // Growing to 30 and then dropping to 2 gives b a capacity that differs from its size, so the
    // swap can be seen to move both.
    b.resize(30);
    b.resize(2);
    const std::uint8_t* a_data = a.data();
    const std::uint8_t* b_data = b.data();

    a.swap(b);
    EXPECT_EQ(a.data(), b_data);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a.capacity(), 30u);
    EXPECT_EQ(b.data(), a_data);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(std::memcmp(b.data(), "abcdefgh", 8), 0);
}

// The guard that keeps a never-reading peer from wrapping the pending output.
TEST(IpcBuffer, SizeWithFrameRefusesWhatPassesTheLimitWithoutWrapping)
{
    // The expected values are size + 4 + message_size when that fits within the limit, and nullopt
    // otherwise: 0 + 4 + 100 = 104, and 10 + 4 + 90 = 104 exactly meets a limit of 104, while 91
    // makes it 105.
    struct row_t {
        std::uint32_t size;
        std::size_t message_size;
        std::uint32_t limit;
        std::optional<std::uint32_t> expected;
    };
    // size_max lets a row make 4 + message_size overflow size_t itself, not just 32 bits.
    const std::size_t size_max = std::numeric_limits<std::size_t>::max();
    const row_t rows[] = {
        {0, 100, u32_max, 104},
        {0, 0, u32_max, 4},
        {u32_max - 104, 100, u32_max, u32_max},      // exactly full
        {u32_max - 103, 100, u32_max, std::nullopt}, // one byte over: would wrap to 0
        {u32_max - 4, 0, u32_max, u32_max},
        {u32_max - 3, 0, u32_max, std::nullopt}, // the length field alone wraps
        {u32_max, 0, u32_max, std::nullopt},
        {u32_max - 10, max_ipc_message_size, u32_max, std::nullopt},
        {0, size_max, u32_max, std::nullopt}, // 4 + size_max wraps in size_t
        {0, size_max - 3, u32_max, std::nullopt},
        {0, std::size_t{u32_max} + 1, u32_max, std::nullopt}, // truncation to 32 bits would give 0
        {10, 90, 104, 104},
        {10, 91, 104, std::nullopt},
        {200, 0, 100, std::nullopt}, // already past a lowered limit
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + ", message " + std::to_string(row.message_size) + ", limit " +
                     std::to_string(row.limit));
        EXPECT_EQ(size_with_frame(row.size, row.message_size, row.limit), row.expected);
    }
}

TEST(Frame, LengthIsLittleEndianWhateverTheHost)
{
    // Read low byte first, 01 02 00 04 is 0x04000201; on a big-endian host a plain memcpy would
    // give a different value, so this row catches a host-order read.
    const std::uint8_t wire[] = {0x01, 0x02, 0x00, 0x04};
    EXPECT_EQ(decode_frame_length(wire), 0x04000201u);
    std::uint8_t out[4] = {};
    encode_frame_length(0x04000201u, out);
    EXPECT_EQ(std::memcmp(out, wire, 4), 0);
}

TEST(Frame, AcceptedLengthsAreOneToTheMaximum)
{
    struct row_t {
        std::uint32_t length;
        bool valid;
    };
    const row_t rows[] = {
        {0, false}, {1, true}, {max_ipc_message_size, true}, {max_ipc_message_size + 1, false}, {u32_max, false},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(valid_frame_length(row.length, max_ipc_message_size), row.valid);
    }
    // 67,108,864 is 64 * 1024 * 1024; pinning the value makes any change to the limit show up
    // here.
    EXPECT_EQ(max_ipc_message_size, 67'108'864u);
}

// The first frame of a receive buffer: judged by its length field alone, whole
// only when every message byte is there, whatever follows it.
TEST(Frame, InspectingTheHeadOfAReceiveBuffer)
{
    using status = frame_status_t;
    // Builds a length field claiming `length` followed by `body` filler bytes, so the claimed
    // length and the bytes present can be made to disagree.
    auto bytes = [](std::uint32_t length, std::size_t body) {
        std::vector<std::uint8_t> out(4 + body, 'm');
        encode_frame_length(length, out.data());
        return out;
    };
    struct row_t {
        const char* name;
        std::vector<std::uint8_t> data;
        std::uint32_t max;
        status expected;
        std::uint32_t length;
    };
    // A bad length is reported as soon as the four length bytes are there, even with no body,
    // whereas the out-parameter length is set only for a complete frame and otherwise stays 0;
    // bytes after a whole frame are ignored.
    const std::vector<row_t> rows = {
        {"nothing", {}, 100, status::incomplete, 0},
        {"three length bytes", {5, 0, 0}, 100, status::incomplete, 0},
        {"length only", bytes(5, 0), 100, status::incomplete, 0},
        {"one byte short", bytes(5, 4), 100, status::incomplete, 0},
        {"exactly one frame", bytes(5, 5), 100, status::complete, 5},
        {"a frame and more", bytes(5, 9), 100, status::complete, 5},
        {"length 0", bytes(0, 8), 100, status::bad_length, 0},
        {"length 0 alone", bytes(0, 0), 100, status::bad_length, 0},
        {"the maximum", bytes(100, 100), 100, status::complete, 100},
        {"above the maximum, no body yet", bytes(101, 0), 100, status::bad_length, 0},
        {"largest length field", bytes(u32_max, 3), u32_max, status::incomplete, 0},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t length = 0;
        // The buffer size is narrowed to 32 bits; every row is far below that.
        EXPECT_EQ(inspect_frame(row.data.data(), static_cast<std::uint32_t>(row.data.size()), row.max, length),
                  row.expected);
        EXPECT_EQ(length, row.length);
    }
}

} // namespace
} // namespace nv

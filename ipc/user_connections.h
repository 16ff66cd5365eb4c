// Connections open per client user, so that one local user cannot take every
// descriptor of the daemon. Event-loop thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace uc {

class user_connections_t : public std::enable_shared_from_this<user_connections_t> {
public:
    // One counted connection; counts it out when destroyed.
    class slot_t {
    public:
        slot_t() noexcept = default;
        slot_t(slot_t&& other) noexcept = default;
        slot_t& operator=(slot_t&& other) noexcept;
        slot_t(const slot_t&) = delete;
        slot_t& operator=(const slot_t&) = delete;
        ~slot_t() { release(); }

    private:
        friend class user_connections_t;
        slot_t(std::shared_ptr<user_connections_t> table, uid_t user) noexcept : table_(std::move(table)), user_(user)
        {
        }
        void release() noexcept;

        std::shared_ptr<user_connections_t> table_;
        uid_t user_ = 0;
    };

    // Always held by a std::shared_ptr (slots keep the table alive).
    explicit user_connections_t(std::uint32_t max_per_user) noexcept : max_per_user_(max_per_user) {}

    // A slot for one more connection of `user`; nothing when the user holds
    // its whole share already.
    std::optional<slot_t> take(uid_t user);

    std::uint32_t max_per_user() const noexcept { return max_per_user_; }
    std::uint32_t count(uid_t user) const noexcept;

private:
    std::uint32_t max_per_user_;
    std::unordered_map<uid_t, std::uint32_t> open_;
};

} // namespace uc

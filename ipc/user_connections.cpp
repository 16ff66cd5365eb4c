/*
 * Keeps a count of open connections per user: take raises it and returns a slot, and the slot's
 * release lowers it, erasing the entry at zero.
 */
#include "ipc/user_connections.h"

#include <utility>

namespace uc {

user_connections_t::slot_t& user_connections_t::slot_t::operator=(slot_t&& other) noexcept
{
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        user_ = other.user_;
    }
    return *this;
}

void user_connections_t::slot_t::release() noexcept
{
    if (!table_)
        return;
    const auto found = table_->open_.find(user_);
    if (found != table_->open_.end() && --found->second == 0)
        table_->open_.erase(found);
    table_.reset();
}

std::optional<user_connections_t::slot_t> user_connections_t::take(uid_t user)
{
    std::uint32_t& open = open_[user];
    if (open >= max_per_user_) {
        // With a bound of zero, operator[] has just inserted this entry; erasing it keeps refused
        // users out of the map.
        if (open == 0)
            open_.erase(user);
        return std::nullopt;
    }
    ++open;
    return slot_t(shared_from_this(), user);
}

std::uint32_t user_connections_t::count(uid_t user) const noexcept
{
    const auto found = open_.find(user);
    return found == open_.end() ? 0 : found->second;
}

} // namespace uc

/*
 * Turns Squid's input bytes into lines, each line into a pending request under a fresh serial, and
 * the daemon's answers into answer lines. A request is queued in `waiting_`, becomes sent through
 * take_requests, and leaves `pending_` when it is answered, when fail_waiting runs, or when
 * connection_lost finds it on its last attempt. Lines with a channel ID are answered as soon as
 * their answer is known. Lines without one get a slot, and flush_slots emits slots only from the
 * front, so those answers keep input order. Everything meant for Squid collects in `output_` until
 * take_output.
 */
#include "tools/urlcheck-squid-helper/helper_core.h"

#include <algorithm>

#include "tools/urlcheck-client/client.h"
#include "tools/urlcheck-squid-helper/line_protocol.h"

namespace squid_helper {

helper_core_t::helper_core_t(helper_options_t options) : options_(std::move(options))
{
}

void helper_core_t::feed(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        // With no newline, `end` is npos, so `piece` is the whole rest of the input.
        const std::string_view piece = bytes.substr(0, end);
        // A line is kept up to the bound; the rest of a longer one is skipped.
        if (line_.size() + piece.size() > max_line_size) {
            // `line_` never grows past max_line_size; once it is full the room is 0, so later
            // pieces of the same line append nothing.
            line_.append(piece.substr(0, max_line_size - line_.size()));
            line_too_long_ = true;
        } else {
            line_.append(piece);
        }
        // A piece without a newline stays in `line_` until a later feed or end_of_input completes
        // it.
        if (end == std::string_view::npos)
            return;
        on_line(line_);
        line_.clear();
        line_too_long_ = false;
        // `end + 1` also drops the newline itself.
        bytes.remove_prefix(end + 1);
    }
}

void helper_core_t::end_of_input()
{
    // A last line without a newline is still answered, but input that ends in "\n" adds no empty
    // line.
    if (!line_.empty() || line_too_long_)
        on_line(line_);
    line_.clear();
    line_too_long_ = false;
    // From here on, wants_input is false.
    input_ended_ = true;
}

bool helper_core_t::wants_input() const noexcept
{
    // `slots_` is checked as well because an answered line stays in its slot behind an earlier
    // unanswered one, so `slots_` can hold more entries than `pending_`.
    return !input_ended_ && pending_.size() < max_pending && slots_.size() < max_pending;
}

bool helper_core_t::finished() const noexcept
{
    // `output_` must be empty too, so finished stays false until take_output has been called.
    return input_ended_ && pending_.empty() && slots_.empty() && output_.empty();
}

void helper_core_t::on_line(std::string_view line)
{
    squid_line_t parsed = parse_line(line, options_.interface);
    if (line_too_long_)
        parsed.error = "line longer than " + std::to_string(max_line_size) + " bytes";
    // The slot is taken before the error check, so an unreadable line without a channel still
    // keeps its place in the output order. Lines with a channel get 0, which answer never reads.
    const std::uint64_t slot = parsed.channel.empty() ? take_slot() : 0;
    if (!parsed.error.empty()) {
        answer(parsed.channel, slot, unreadable_answer(parsed.error));
        return;
    }
    // Serials are unique among the requests pending, also after they wrap.
    while (pending_.count(next_serial_) != 0)
        ++next_serial_;
    const std::uint32_t serial = next_serial_++;
    // New requests start with 0 attempts and not sent; `waiting_` queues them for take_requests.
    pending_.emplace(serial, pending_t{std::move(parsed.channel), slot, std::move(parsed.url), 0, false});
    waiting_.push_back(serial);
}

std::vector<check_request_t> helper_core_t::take_requests()
{
    std::vector<check_request_t> requests;
    requests.reserve(waiting_.size());
    for (const std::uint32_t serial : waiting_) {
        // Every serial in `waiting_` has an entry in `pending_`. `attempts` counts sends and is
        // compared with max_attempts in connection_lost.
        pending_t& request = pending_.at(serial);
        request.sent = true;
        ++request.attempts;
        requests.push_back({serial, request.url});
    }
    waiting_.clear();
    return requests;
}

bool helper_core_t::on_answer(const uc::ServerMessage& message)
{
    const auto found = message.has_serial() ? pending_.find(message.serial()) : pending_.end();
    // A request that went back to waiting is not sent, so an answer to it is ignored. Returning
    // false changes no state.
    if (found == pending_.end() || !found->second.sent)
        return false;
    // The request is moved out before erase destroys the map entry.
    pending_t request = std::move(found->second);
    pending_.erase(found);
    if (!message.has_url_result())
        answer(request.channel, request.slot, failure_answer(options_, request.url, "norva-urlcheck sent no verdict"));
    else if (message.url_result().error() != nv::EC_OK)
        answer(request.channel, request.slot,
               failure_answer(options_, request.url,
                              "norva-urlcheck: " + urlcheck_client::error_text(message.url_result().error())));
    else
        answer(request.channel, request.slot, verdict_answer(options_, request.url, message.url_result()));
    return true;
}

void helper_core_t::connection_lost(std::string_view why)
{
    // `pending_` is unordered, so the serials to resend are collected here and sorted afterwards.
    std::vector<std::uint32_t> again;
    for (auto it = pending_.begin(); it != pending_.end();) {
        pending_t& request = it->second;
        if (!request.sent) {
            ++it;
        } else if (request.attempts < max_attempts) {
            request.sent = false;
            again.push_back(it->first);
            ++it;
        } else {
            answer(request.channel, request.slot, failure_answer(options_, request.url, why));
            // erase returns the next iterator, so iteration can continue safely.
            it = pending_.erase(it);
        }
    }
    // Sent again in the order they came, ahead of those that never went.
    std::sort(again.begin(), again.end());
    // These go in front of the never-sent requests already in `waiting_`.
    waiting_.insert(waiting_.begin(), again.begin(), again.end());
}

void helper_core_t::fail_waiting(std::string_view why)
{
    // Only waiting requests are failed; requests in flight keep waiting for their answers.
    for (const std::uint32_t serial : waiting_) {
        const auto found = pending_.find(serial);
        answer(found->second.channel, found->second.slot, failure_answer(options_, found->second.url, why));
        pending_.erase(found);
    }
    waiting_.clear();
}

std::string helper_core_t::take_output()
{
    // take_output leaves `output_` empty, which finished requires.
    return std::exchange(output_, {});
}

std::uint64_t helper_core_t::take_slot()
{
    slots_.emplace_back();
    // Slot numbers are absolute and keep growing: with `first_slot_` 5 and 3 entries, the new slot
    // is 8, at index 3.
    return first_slot_ + slots_.size() - 1;
}

void helper_core_t::answer(const std::string& channel, std::uint64_t slot, std::string text)
{
    // Answers with a channel ID go straight out, in whatever order they arrive.
    if (!channel.empty()) {
        output_ += channel;
        output_ += ' ';
        output_ += text;
        output_ += '\n';
        return;
    }
    // The index is relative to `first_slot_`: slot 7 with `first_slot_` 5 is index 2.
    slots_[slot - first_slot_] = std::move(text);
    flush_slots();
}

void helper_core_t::flush_slots()
{
    // This stops at the first unanswered slot: [empty, "B"] emits nothing until the first entry is
    // answered, and then emits both.
    while (!slots_.empty() && slots_.front()) {
        output_ += *slots_.front();
        output_ += '\n';
        slots_.pop_front();
        ++first_slot_;
    }
}

} // namespace squid_helper

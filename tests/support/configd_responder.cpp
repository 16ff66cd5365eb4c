/*
 * Runs a thread that reads the daemon's messages from the test ConfigD socket, counts them, and
 * answers configuration and CloudD requests, while test-thread calls read the counts or push
 * configurations. One mutex guards all the shared state and also serialises sends from both
 * threads. The condition variable is notified after each message and on failure. The thread ends
 * when stop() sets the flag, or on its own after an error or a closed socket, leaving the reason
 * in failure_.
 */
#include "tests/support/configd_responder.h"

#include <cerrno>
#include <exception>

#include <poll.h>

#include "tests/support/time_scale.h"

namespace nv::test {

configd_responder_t::configd_responder_t(test_configd_t& configd, UrlCheckConfig config, std::uint32_t last_revision)
    : configd_(configd), config_(std::move(config)), revision_(last_revision)
{
    // Started in the body, after every member is initialised, so serve() never sees one that is
    // not ready.
    thread_ = std::thread([this] { serve(); });
}

configd_responder_t::~configd_responder_t()
{
    stop();
}

// The lock is dropped before joining, since serve() takes it to see the flag; the thread notices
// within one 100 ms poll, or once a read already under way ends.
void configd_responder_t::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable())
        thread_.join();
}

void configd_responder_t::set_cloudd_path(const std::string& path)
{
    std::lock_guard lock(mutex_);
    cloudd_path_ = path;
}

void configd_responder_t::set_config(const UrlCheckConfig& config)
{
    std::lock_guard lock(mutex_);
    config_ = config;
}

std::uint32_t configd_responder_t::send_config()
{
    std::lock_guard lock(mutex_);
    send_config_locked();
    return revision_;
}

// Revisions count on from the constructor's last_revision: with the default of 1, the first
// configuration sent carries revision 2 and the next 3.
void configd_responder_t::send_config_locked()
{
    // Under the lock: both threads send, and frames must not interleave.
    ++revision_;
    ++configs_sent_;
    configd_.send_config(config_, revision_);
}

int configd_responder_t::count(tag_t tag) const
{
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(tag);
    return found == counts_.end() ? 0 : found->second;
}

int configd_responder_t::configs_sent() const
{
    std::lock_guard lock(mutex_);
    return configs_sent_;
}

std::vector<configd_responder_t::info_t> configd_responder_t::infos() const
{
    std::lock_guard lock(mutex_);
    return infos_;
}

std::string configd_responder_t::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

// The predicate runs with the lock released, so it may call count(), infos() and the other
// accessors that take this mutex; a failure or the deadline returns false only while it still does
// not hold.
bool configd_responder_t::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!predicate()) {
        std::unique_lock lock(mutex_);
        if (!failure_.empty() || std::chrono::steady_clock::now() >= deadline)
            return false;
        changed_.wait_for(lock, 50ms);
    }
    return true;
}

bool configd_responder_t::wait_settled(std::chrono::milliseconds limit)
{
    // Two notifications per configuration, so that one that got ahead of the
    // other cannot make a reload look finished.
    std::unique_lock lock(mutex_);
    // Read again at each wakeup, since the serving thread may send another configuration during
    // the wait, raising the target by two.
    const auto expected = [this] { return 2 * static_cast<std::size_t>(configs_sent_); };
    changed_.wait_for(lock, scaled(limit), [&] { return infos_.size() >= expected() || !failure_.empty(); });
    // Equality, not at least: 5 notifications after 2 configurations give false, as does an early
    // failure.
    return infos_.size() == expected();
}

void configd_responder_t::serve()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        pollfd p{configd_.socket(), POLLIN, 0};
        // The 100 ms limit bounds how long stop() waits for the flag to be seen while the daemon
        // is quiet.
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            std::lock_guard lock(mutex_);
            failure_ = "poll failed";
            changed_.notify_all();
            return;
        }
        // Nothing readable, or an interrupted poll: back to the flag check.
        if (ready <= 0)
            continue;
        try {
            // The daemon writes each frame whole: once readable, the frame follows.
            std::optional<UrlCheck2ConfigdMessage> message = configd_.read(10s);
            if (!message) {
                std::lock_guard lock(mutex_);
                failure_ = "the daemon closed the ConfigD socket";
                changed_.notify_all();
                return;
            }
            handle(*message);
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            failure_ = e.what();
            changed_.notify_all();
            return;
        }
    }
}

void configd_responder_t::handle(const UrlCheck2ConfigdMessage& message)
{
    std::lock_guard lock(mutex_);
    // Every tag is counted, even one with no case below.
    ++counts_[message.tag()];
    switch (message.tag()) {
    case UrlCheck2ConfigdMessage::GET_CONFIG_REQUEST:
        send_config_locked();
        break;
    case UrlCheck2ConfigdMessage::MY_INFO_NOTIFICATION:
        infos_.push_back({message.config_revision(), message.info().nvs_state()});
        break;
    case UrlCheck2ConfigdMessage::GET_CLOUDD_REQUEST:
        // Without a path, the request is counted but never answered.
        if (cloudd_path_) {
            Configd2UrlCheckMessage answer;
            answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
            answer.set_socket_path(*cloudd_path_);
            configd_.send(answer);
        }
        break;
    default:
        break;
    }
    // Lets wait_until() and wait_settled() re-evaluate after every message.
    changed_.notify_all();
}

} // namespace nv::test

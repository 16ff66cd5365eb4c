/*
 * Runs an asynchronous engine on two threads, a checking thread and a lower-priority loader, and
 * forwards the main thread's checks and reloads to it. Each engine state change arrives through
 * the connection made in the constructor; it records the reported directory and re-emits this
 * object's own signal. After stop(), check() answers through the main loop, reload() does nothing,
 * and state() reports stopped.
 */
#include "check/nvs_engine.h"

#include "nvs/async/priority.h"
#include "nvs/url/url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace uc {

using nv::nvs::async::engine_t;
using nv::nvs::async::thread_t;

nvs_engine_t::nvs_engine_t(boost::asio::io_context& main)
    : thread_(main),
      loader_(main, nv::nvs::async::run_below_checks, "Database loading thread"),
      engine_(std::make_unique<engine_t>(thread_, loader_)),
      main_(main)
{
    // The lambda captures this; stop(), which the destructor runs, disconnects it before the
    // engine is reset.
    connection_ = engine_->signal().connect([this](const engine_t& engine) { on_engine_signal(engine); });
}

nvs_engine_t::~nvs_engine_t()
{
    stop();
}

void nvs_engine_t::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    engine_->abandon();
    thread_.stop();
    loader_.stop();
    connection_.disconnect();
    engine_.reset();
    signal_(*this);
}

void nvs_engine_t::check(std::shared_ptr<const nv::nvs::url_t> url, nv::nvs::category_set_t mask, callback_t callback)
{
    if (stopped_) {
        // Posted rather than called here, so even a refused check gets its callback later on the
        // main loop and never inside check() itself.
        boost::asio::post(main_, [callback = std::move(callback)] {
            if (callback)
                callback(nv::nvs::report_t{}, thread_t::canceled());
        });
        return;
    }
    engine_->check(std::move(url), mask, std::move(callback));
}

void nvs_engine_t::reload(const std::string& dir)
{
    if (stopped_)
        return;
    engine_->reload(dir);
}

nvs_engine_t::state_t nvs_engine_t::state() const noexcept
{
    if (stopped_ || !engine_)
        return stopped;
    return engine_->estate().state == engine_t::loaded ? loaded : loading;
}

std::size_t nvs_engine_t::database_count() const noexcept
{
    return engine_ ? engine_->estate().shown_files.size() : 0;
}

void nvs_engine_t::on_engine_signal(const engine_t& engine)
{
    dir_ = engine.estate().shown_dir;
    signal_(*this);
}

} // namespace uc

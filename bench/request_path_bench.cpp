// The daemon's main-thread work per check: a real client session on a socket
// pair, the real check engine with its database worker, requests written in
// bursts by this thread, answers read back by it between turns of the event
// loop. Reports checks per second and heap allocations per check, those of
// this thread (the event loop: session, check engine, posting, answers) apart
// from those of every thread.
//
// Environment: NORVA_BENCH_NVS_DIR (databases to load; without it none is
// loaded and every check is answered "no databases"), NORVA_BENCH_URLS (one
// URL a line; without it a few built-in ones).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "bench/support/allocation_counter.h"
#include "check/check_engine.h"
#include "common/log.h"
#include "ipc/application.h"
#include "ipc/client_tie.h"
#include "ipc/configd_tie.h"
#include "ipc/frame.h"
#include "proto/urlcheck_client_ipc.pb.h"

namespace {

// Each iteration writes this many requests at once and waits for as many answers.
constexpr std::uint32_t burst = 256;

// A minimal application. It owns the event loop and the config holder. BM_RequestPath sets
// configd_link and checker after construction, since both need the application first.
class bench_application_t final : public uc::application_t {
public:
    // Runs before any member is destroyed, so the link is closed while the loop and holder it was
    // made with still exist.
    ~bench_application_t() override
    {
        if (configd_link)
            configd_link->close();
    }
    boost::asio::io_context& event_loop() override { return loop; }
    uc::configd_tie_t& configd() override { return *configd_link; }
    const nv::UrlCheckConfig& config() const override { return holder.config; }
    boost::signals2::signal<void()>& config_applied() override { return holder.applied; }
    // The config is stored before the signal fires, so listeners of config_applied already read
    // the new one.
    void apply_config(const nv::UrlCheckConfig& config) override
    {
        holder.config = config;
        holder.applied();
    }
    void check_restart_needed(const std::exception&) override {}
    void fill_app_info(nv::UrlCheckAppInfo&) override {}
    uc::url_checker_t* url_checker() override { return checker; }

    boost::asio::io_context loop;
    uc::config_holder_t holder;
    std::shared_ptr<uc::configd_tie_t> configd_link;
    uc::url_checker_t* checker = nullptr;
};

// Owns both ends. A slot set to -1 after its descriptor has been handed over is skipped by the
// destructor, so nothing is closed twice.
struct socket_pair_t {
    socket_pair_t()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    ~socket_pair_t()
    {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int fds[2] = {-1, -1};
};

// The non-empty lines of NORVA_BENCH_URLS, or six built-in URLs if the variable is unset or the
// file yields none.
std::vector<std::string> bench_urls()
{
    std::vector<std::string> urls;
    if (const char* path = std::getenv("NORVA_BENCH_URLS")) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                urls.push_back(line);
    }
    if (urls.empty())
        urls = {"http://www.example.com/",
                "https://news.example.org/world/2024/story.html?id=42",
                "http://cdn.static.example.net/img/logo.png",
                "http://casino.example/play?game=slots&x=1",
                "https://shop.example.co.uk/basket/checkout",
                "http://a.b.c.d.example/deep/path/to/page"};
    return urls;
}

// Bursts of framed requests, built before the timing starts.
std::vector<std::string> request_bursts(const std::vector<std::string>& urls)
{
    std::vector<std::string> bursts;
    // Clamped to between 1 and 64 bursts. For example, 10,000 URLs give 39 bursts, 100 give 1
    // burst with URLs repeated, and 100,000 give 64.
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(64, urls.size() / burst));
    std::uint32_t serial = 0;
    for (std::size_t b = 0; b < count; ++b) {
        std::string bytes;
        for (std::uint32_t i = 0; i < burst; ++i) {
            uc::ClientMessage request;
            request.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
            request.set_serial(++serial);
            // The index wraps around the URL list, so every burst holds exactly 256 requests even
            // with fewer URLs.
            request.set_raw_url(urls[(b * burst + i) % urls.size()]);
            const std::string message = request.SerializeAsString();
            std::uint8_t header[nv::ipc_frame_header_size];
            // Each frame is a length header followed by the serialized message, the framing the
            // session reads.
            nv::encode_frame_length(static_cast<std::uint32_t>(message.size()), header);
            bytes.append(reinterpret_cast<const char*>(header), sizeof header);
            bytes += message;
        }
        bursts.push_back(std::move(bytes));
    }
    return bursts;
}

// Sends until every byte is out and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an
// error here instead of SIGPIPE, and both an error and zero bytes throw.
void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(errno, std::generic_category(), "send");
        done += static_cast<std::size_t>(n);
    }
}

// Counts whole answer frames in what the client receives.
class answer_counter_t {
public:
    // recv may cut frames anywhere, so state is kept across calls. Header bytes are collected one
    // at a time, then the body length is skipped, and a frame counts when its body drains to zero.
    std::uint32_t take(const std::uint8_t* data, std::size_t size)
    {
        std::uint32_t frames = 0;
        while (size != 0) {
            if (remaining_ == 0) {
                header_[header_size_++] = *data++;
                --size;
                if (header_size_ == nv::ipc_frame_header_size) {
                    remaining_ = nv::decode_frame_length(header_);
                    header_size_ = 0;
                    // A zero-length body would never drain and so never be counted, and the wait
                    // for 256 answers would never end.
                    if (remaining_ == 0)
                        throw std::runtime_error("empty answer frame");
                }
                continue;
            }
            const std::size_t used = std::min<std::size_t>(remaining_, size);
            remaining_ -= static_cast<std::uint32_t>(used);
            data += used;
            size -= used;
            if (remaining_ == 0)
                ++frames;
        }
        return frames;
    }

private:
    std::uint8_t header_[nv::ipc_frame_header_size] = {};
    std::uint32_t header_size_ = 0;
    std::uint32_t remaining_ = 0;
};

void BM_RequestPath(benchmark::State& state)
{
    // As the daemon runs under load: no Debug line is built.
    nv::set_level(nv::log_warning);
    bench_application_t app;
    socket_pair_t configd;
    // The tie now owns fds[0], so its slot is cleared; fds[1] stays open as the configd peer.
    app.configd_link = uc::configd_tie_t::create(app, configd.fds[0]);
    configd.fds[0] = -1;
    uc::check_engine_t engine(app);
    app.checker = &engine;
    nv::UrlCheckConfig config;
    config.set_use_cloud(false);
    if (const char* dir = std::getenv("NORVA_BENCH_NVS_DIR"))
        config.set_nvs_dir(dir);
    app.apply_config(config);
    // Timing starts only once the engine reports a database state, loaded or none, so loading is
    // not measured.
    while (engine.nvs_state() == nv::EC_UNKNOWN_STATE)
        app.loop.run_one_for(std::chrono::milliseconds(10));

    socket_pair_t client;
    auto socket = std::make_shared<uc::cf_basic_ipc_link_t::socket_t>(app.loop);
    // fds[1] becomes the session's socket and fds[0] stays with this thread as the client end.
    socket->assign(boost::asio::local::stream_protocol(), client.fds[1]);
    client.fds[1] = -1;
    uc::client_tie_t::create(app, std::move(socket));

    const std::vector<std::string> bursts = request_bursts(bench_urls());
    std::vector<std::uint8_t> received(1 << 16);
    answer_counter_t counter;
    std::uint64_t checks = 0;
    std::uint64_t main_allocations = 0;
    std::uint64_t all_allocations = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        // The event loop runs on this thread through poll, so the thread count covers session,
        // engine and answer work here, while the global count also includes the database worker.
        const std::uint64_t main_before = nv::bench::thread_allocation_count();
        const std::uint64_t all_before = nv::bench::allocation_count();
        write_all(client.fds[0], bursts[next]);
        next = (next + 1) % bursts.size();
        std::uint32_t answers = 0;
        while (answers < burst) {
            // poll runs ready handlers without blocking. If nothing arrived and no handler ran,
            // run_one_for waits up to 1 ms for the worker's posted result instead of spinning.
            const std::size_t handled = app.loop.poll();
            const ssize_t n = ::recv(client.fds[0], received.data(), received.size(), MSG_DONTWAIT);
            if (n > 0)
                answers += counter.take(received.data(), static_cast<std::size_t>(n));
            else if (n == 0)
                throw std::runtime_error("the session closed the connection");
            else if (handled == 0)
                app.loop.run_one_for(std::chrono::milliseconds(1));
        }
        main_allocations += nv::bench::thread_allocation_count() - main_before;
        all_allocations += nv::bench::allocation_count() - all_before;
        checks += burst;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(checks));
    state.counters["main_allocs_per_check"] = static_cast<double>(main_allocations) / static_cast<double>(checks);
    state.counters["all_allocs_per_check"] = static_cast<double>(all_allocations) / static_cast<double>(checks);
    // 1 only when the engine reports EC_OK, so a run without databases shows 0.
    state.counters["databases"] = engine.nvs_state() == nv::EC_OK ? 1 : 0;

    ::shutdown(client.fds[0], SHUT_RDWR);
    // poll may leave the loop stopped once it runs out of work, and asio needs restart before it
    // runs again; the 100 ms lets the session see the shutdown and close before the application is
    // destroyed.
    app.loop.restart();
    app.loop.run_for(std::chrono::milliseconds(100));
}
// Real time, because each burst waits on the worker thread, which CPU time of this thread alone
// would miss.
BENCHMARK(BM_RequestPath)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

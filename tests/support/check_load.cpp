/*
 * Runs one thread per client, each with its own connection, in rounds. In each round the client
 * writes `depth` framed requests at once, then reads until every serial in the round has an answer
 * or the round's time limit passes, and checks each answer against the URL's allowed verdicts. The
 * threads share one mutex over the summary, the per-client round counts and the ended flags.
 * wait_for_rounds polls those, and stop() sets an atomic flag that clients check between rounds,
 * then joins them. A client that hits a connection or framing fault records it and ends, and the
 * other clients keep running.
 */
#include "tests/support/check_load.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>

#include "tests/support/running_daemon.h"
#include "tests/support/time_scale.h"

namespace nv::test {

namespace {

// Descriptions kept; the count goes on beyond them.
constexpr std::size_t described_faults = 20;

using clock_type = std::chrono::steady_clock;

// Joins the allowed lists with " or "; for example, verdicts [6] and [] give "[6] or []". No
// verdicts give an empty string.
std::string verdicts_text(const std::vector<std::vector<UrlCategory>>& verdicts)
{
    std::string text;
    for (const auto& verdict : verdicts)
        text += (text.empty() ? "" : " or ") + categories_text(verdict);
    return text;
}

} // namespace

// Each category is printed as its numeric enum value, comma-separated.
std::string categories_text(const std::vector<UrlCategory>& categories)
{
    std::string text = "[";
    for (std::size_t i = 0; i < categories.size(); ++i)
        text += (i ? ", " : "") + std::to_string(static_cast<int>(categories[i]));
    return text + "]";
}

// rounds_ and ended_ are sized in the initializer list, before any thread starts, because each
// thread indexes them by its client number.
check_load_t::check_load_t(options_t options)
    : options_(std::move(options)),
      rounds_(static_cast<std::size_t>(options_.clients), 0),
      ended_(static_cast<std::size_t>(options_.clients), false)
{
    // This check runs before any thread exists. run_client takes its URL index modulo the URL
    // count, so it needs at least one URL.
    if (options_.urls.empty() || options_.clients < 1 || options_.depth < 1)
        throw std::invalid_argument("check_load_t: no URLs, clients or depth");
    for (int i = 0; i < options_.clients; ++i)
        threads_.emplace_back([this, i] { run_client(i); });
}

check_load_t::~check_load_t()
{
    // The threads use members of this object, and a std::thread that is still joinable when
    // destroyed terminates the program, so the join must happen here.
    stop();
}

void check_load_t::stop()
{
    // Clients test the flag only before starting a round, so a round in progress finishes or times
    // out before its join returns.
    stopping_ = true;
    for (std::thread& thread : threads_)
        if (thread.joinable())
            thread.join();
}

bool check_load_t::wait_for_rounds(std::uint64_t rounds, std::chrono::milliseconds limit)
{
    // Waits in 20 ms polls rather than on a signal; the limit is stretched by scaled() like every
    // other limit.
    const auto deadline = clock_type::now() + scaled(limit);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            bool done = true;
            for (std::size_t i = 0; i < rounds_.size(); ++i)
                done = done && (ended_[i] || rounds_[i] >= rounds);
            if (done)
                return true;
        }
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

check_load_t::summary_t check_load_t::summary() const
{
    std::lock_guard lock(mutex_);
    return summary_;
}

void check_load_t::fault(const std::string& text)
{
    // fault() takes mutex_ itself, so callers must not hold it when they call it.
    std::lock_guard lock(mutex_);
    ++summary_.fault_count;
    if (summary_.faults.size() < described_faults)
        summary_.faults.push_back(text);
}

void check_load_t::run_client(int index)
{
    const std::string name = "client " + std::to_string(index) + ": ";
    // Records one described fault, then adds the other unanswered requests to the count; for
    // example, 32 unanswered requests give 1 + 31 = 32 faults. Setting the ended flag lets
    // wait_for_rounds stop waiting for this client.
    const auto end_client = [&](const std::string& text, std::size_t unanswered) {
        fault(name + text);
        std::lock_guard lock(mutex_);
        // The unanswered requests are faults each; one description covers them.
        summary_.fault_count += unanswered > 0 ? unanswered - 1 : 0;
        ended_[static_cast<std::size_t>(index)] = true;
    };

    unique_fd_t fd;
    try {
        fd = connect_client(options_.socket_path);
    } catch (const std::exception& e) {
        end_client(std::string("cannot connect: ") + e.what(), 0);
        return;
    }
    const std::size_t url_count = options_.urls.size();
    // Serials rise across rounds on this connection, so each answer matches exactly one request.
    // They are unique only per connection, and different clients reuse the same numbers.
    std::uint32_t next_serial = 0;
    for (std::uint64_t round = 0; !stopping_ && (options_.max_rounds == 0 || round < options_.max_rounds); ++round) {
        // Serial -> index of its URL.
        std::map<std::uint32_t, std::size_t> outstanding;
        std::string bytes;
        for (int i = 0; i < options_.depth; ++i) {
            const std::uint32_t serial = next_serial++;
            // Offsetting by the client index spreads the clients over different URLs. For example,
            // with 5 URLs, client 2's serial 0 asks about URL 2 and its serial 4 about URL 1.
            const std::size_t url = (serial + static_cast<std::size_t>(index)) % url_count;
            bytes += frame_bytes(url_request(serial, options_.urls[url].url).SerializeAsString());
            outstanding.emplace(serial, url);
        }
        try {
            // The whole round goes out in one write, so all `depth` requests are in flight before
            // any answer is read.
            write_bytes(fd.get(), bytes);
        } catch (const std::exception& e) {
            end_client(std::string("cannot send: ") + e.what(), outstanding.size());
            return;
        }
        {
            std::lock_guard lock(mutex_);
            summary_.sent += outstanding.size();
        }
        const auto deadline = clock_type::now() + scaled(options_.answer_limit);
        while (!outstanding.empty()) {
            // At least 1 ms, so a deadline that has passed still gives read_message a positive
            // wait.
            const auto left =
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()),
                         std::chrono::milliseconds(1));
            std::optional<uc::ServerMessage> answer;
            try {
                answer = read_message<uc::ServerMessage>(fd.get(), left);
            } catch (const std::exception& e) {
                end_client(std::string("bad answer frame: ") + e.what(), outstanding.size());
                return;
            }
            // An empty result means the connection closed or the wait ran out. The message names
            // the lowest outstanding serial, because the map is ordered.
            if (!answer) {
                end_client(std::to_string(outstanding.size()) +
                               " requests unanswered (connection closed or time limit), first serial " +
                               std::to_string(outstanding.begin()->first),
                           outstanding.size());
                return;
            }
            const auto found = outstanding.find(answer->serial());
            // Without has_serial, serial() returns the protobuf default, so the map lookup alone
            // is not enough. A stray answer is counted as a fault but does not end the client, and
            // the loop goes on waiting for the real answers.
            if (!answer->has_serial() || found == outstanding.end()) {
                fault(name + "answer to serial " + std::to_string(answer->serial()) +
                      " which has no request outstanding (answered twice or never asked)");
                continue;
            }
            const expected_url_t& expected = options_.urls[found->second];
            std::vector<UrlCategory> got;
            for (const int category : answer->url_result().categories())
                got.push_back(static_cast<UrlCategory>(category));
            // got must equal one allowed list element by element, order included.
            if (answer->url_result().error() != EC_OK ||
                std::find(expected.verdicts.begin(), expected.verdicts.end(), got) == expected.verdicts.end())
                fault(name + expected.url + " (serial " + std::to_string(found->first) + "): error " +
                      std::to_string(answer->url_result().error()) + ", categories " + categories_text(got) +
                      "; expected no error and " + verdicts_text(expected.verdicts));
            // A wrong answer still removes its serial and counts as answered, so it is not
            // reported a second time as unanswered.
            outstanding.erase(found);
            std::lock_guard lock(mutex_);
            ++summary_.answered;
        }
        {
            std::lock_guard lock(mutex_);
            // A round counts only after all of its serials have been answered.
            ++rounds_[static_cast<std::size_t>(index)];
            ++summary_.rounds;
        }
        if (options_.pause.count() > 0)
            std::this_thread::sleep_for(options_.pause);
    }
    // Every request has had its answer: anything more is an answer twice.
    try {
        // Reached only after stop() or max_rounds. The 100 ms wait is fixed and not scaled, so
        // only an extra answer that arrives within it is caught.
        if (const std::optional<uc::ServerMessage> extra = read_message<uc::ServerMessage>(fd.get(), 100ms))
            fault(name + "answer to serial " + std::to_string(extra->serial()) + " after the last round");
    } catch (const std::exception& e) {
        fault(name + "bad frame after the last round: " + e.what());
    }
}

} // namespace nv::test

// Checks that depend on a peer that never answers (CloudD, or ConfigD asked
// for CloudD's socket), and what a client can write into the log.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "bench/hostile_clients/scenario.h"
#include "proto/urlcheck_client_ipc.pb.h"
#include "tests/support/cloudd_stand_in.h"

namespace hostile {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t mib = std::size_t{1} << 20;

std::shared_ptr<void> silent_cloudd(daemon_setup_t& setup, const std::string& work_dir)
{
    auto cloudd = std::make_shared<nv::test::cloudd_stand_in_t>(work_dir + "/cloudd.sock");
    nv::test::cloudd_stand_in_t::rule_t never;
    never.action = nv::test::cloudd_stand_in_t::action_t::never;
    cloudd->set_default_rule(never);
    setup.use_cloud = true;
    setup.configd_args = {"--cloudd-socket", cloudd->path()};
    return cloudd;
}

std::shared_ptr<void> silent_configd(daemon_setup_t& setup, const std::string&)
{
    setup.use_cloud = true;
    setup.configd_args = {"--cloudd-silent"};
    return nullptr;
}

std::shared_ptr<void> debug_log_file(daemon_setup_t& setup, const std::string& work_dir)
{
    setup.log_level = "LOG_LEVEL_DEBUG";
    setup.log_file = work_dir + "/daemon.log";
    return nullptr;
}

outcome_t cloud_check(context_t& context)
{
    const asked_t asked = ask(context, url_frame(1, "http://www.example.com/"));
    return {asked.time, asked.note};
}

// The lines of the log a request produced (those holding one of its two
// markers), and those of them that begin with the text the client chose.
struct marked_lines_t {
    std::size_t lines = 0;
    std::size_t forged = 0;
    std::size_t longest = 0;
};

marked_lines_t marked_lines(const std::string& log, const std::string& first, const std::string& second,
                            const std::string& stamp)
{
    marked_lines_t found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(first) == std::string::npos && line.find(second) == std::string::npos)
            continue;
        ++found.lines;
        found.forged += line.starts_with(stamp);
        found.longest = std::max(found.longest, line.size());
    }
    return found;
}

std::string marked_text(const marked_lines_t& found)
{
    return std::to_string(found.lines) + " line(s), " + std::to_string(found.forged) + " forged, longest " +
           std::to_string(found.longest) + " B";
}

outcome_t forged_log_lines(context_t& context)
{
    // A host whose last label holds a line break followed by what looks like
    // a line of the daemon's own: once through decoded_url, once through
    // raw_url (whose host ends at ':', so that one avoids the colon). A label
    // stays within 63 characters and holds no dot, or it would not reach the
    // log whole.
    const std::string decoded_stamp = "2026-Dec-13 11:00:00 [4242] Info: ";
    uc::ClientMessage decoded;
    decoded.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    decoded.set_serial(1);
    decoded.mutable_decoded_url()->set_path("/");
    decoded.mutable_decoded_url()->set_host("probe7c1d.x\n" + decoded_stamp + "Exit with status 0");
    const std::string raw_stamp = "2026-dec-13 11-00-00 [4243] info";
    const std::string raw_url = "http://probe7c1e.x\n" + raw_stamp + " exit with status 0/";
    const asked_t first = ask(context, nv::test::frame_bytes(decoded.SerializeAsString()));
    const asked_t second = ask(context, url_frame(2, raw_url));
    outcome_t outcome;
    outcome.answer = first.time + " / " + second.time;
    const std::string log = file_text(context.work_dir + "/daemon.log");
    outcome.note = "decoded_url host: " + marked_text(marked_lines(log, "probe7c1d", "[4242]", decoded_stamp)) +
                   "; raw_url host: " + marked_text(marked_lines(log, "probe7c1e", "[4243]", raw_stamp));
    return outcome;
}

outcome_t huge_url_logged(context_t& context)
{
    const std::string log_path = context.work_dir + "/daemon.log";
    const std::size_t before = file_text(log_path).size();
    const std::string url = "http://huge.example/";
    // Spaces: each is written "%20" in the URL's escaped form, the one the log takes.
    const asked_t asked = ask(context, url_frame(1, url + std::string(60 * mib - url.size(), ' ')));
    const std::string log = file_text(log_path);
    const marked_lines_t found = marked_lines(log, "huge.example", "huge.example", "\x01");
    char note[160];
    std::snprintf(note, sizeof note, "log grew by %.1f MiB; %zu line(s) name the URL, the longest %.1f MiB",
                  static_cast<double>(log.size() - std::min(before, log.size())) / mib, found.lines,
                  static_cast<double>(found.longest) / mib);
    return {asked.time, note + (asked.note.empty() ? "" : "; " + asked.note)};
}

} // namespace

std::vector<scenario_t> peer_scenarios()
{
    return {
        {"cloudd-silent", "cloud on, CloudD accepts and never answers", 15s, prober_mode_t::same_user, silent_cloudd,
         cloud_check},
        {"configd-silent", "cloud on, ConfigD never names CloudD's socket", 15s, prober_mode_t::same_user,
         silent_configd, cloud_check},
        {"log-forged", "log at Debug: hosts holding a line break and a fake log line", 20s, prober_mode_t::same_user,
         debug_log_file, forged_log_lines},
        {"log-60mib", "log at Debug: one 60 MiB URL (of spaces)", 60s, prober_mode_t::same_user, debug_log_file,
         huge_url_logged},
    };
}

} // namespace hostile

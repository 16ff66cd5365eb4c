// hostile_clients: what one hostile local user (or a peer daemon that never
// answers) costs the real daemon. Each scenario runs against a fresh
// norva-urlcheck under urlcheck-configd, for every daemon given, and the
// figures come out as one table: the daemon's peak resident-memory growth
// and what it still holds at the end, the time to the scenario's answer, and
// the worst latency of another client checking a URL every 20 ms meanwhile.
// A watchdog ends a daemon past 4 GiB of resident memory (--memory-limit) and
// every scenario has a time bound. Never part of the tests; it fails only on
// its own errors.
//
//   hostile_clients [--daemon LABEL=PATH ...] [--only ID,ID] [--list] [--keep]
//                   [--memory-limit MIB] [--other-user NAME]
//
// Without --daemon it runs the norva-urlcheck beside it. urlcheck-configd and
// nvs-tool come from beside it as well; bench/compare-hostile-clients runs it
// on the daemons built before and after a change.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <set>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "bench/hostile_clients/runner.h"
#include "tests/support/process.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int)
{
    interrupted = 1;
}

std::vector<hostile::scenario_t> all_scenarios()
{
    std::vector<hostile::scenario_t> all = hostile::memory_scenarios();
    for (auto* more : {&hostile::connection_scenarios, &hostile::peer_scenarios})
        for (hostile::scenario_t& s : more())
            all.push_back(std::move(s));
    return all;
}

// The example databases and the benchmark's own, built by nvs-tool with the
// repository's test key.
void build_databases(const fs::path& bin, const fs::path& nvs_dir)
{
    fs::create_directories(nvs_dir);
    const fs::path source_dir = fs::path(NORVA_SOURCE_DIR);
    const fs::path key = source_dir / "keys" / "test-private-DO-NOT-USE.pem";
    std::vector<fs::path> sources;
    for (const fs::directory_entry& entry : fs::directory_iterator(source_dir / "examples" / "nvs"))
        if (entry.path().extension() == ".txt")
            sources.push_back(entry.path());
    const fs::path own = nvs_dir.parent_path() / "hostile.txt";
    fs::ofstream(own) << hostile::hostile_database_source();
    sources.push_back(own);
    for (const fs::path& source : sources) {
        nv::test::process_options_t options;
        options.program = (bin / "nvs-tool").string();
        options.argv = {options.program, "build",         "--key",
                        key.string(),    source.string(), (nvs_dir / source.stem()).string() + ".nvs"};
        const nv::test::process_result_t result = nv::test::run_process(options, std::chrono::seconds(60));
        if (!result.exited || result.exit_status != 0)
            throw std::runtime_error("nvs-tool build " + source.string() + " failed: " + nv::test::describe(result));
    }
}

// Connections up to exhaustion need more descriptors than the daemon has:
// this process takes what it may, the daemon keeps what it was given.
rlimit raise_own_descriptor_limit()
{
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    rlimit wanted{70'000, 70'000};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        wanted = {original.rlim_max, original.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &wanted);
    }
    return original;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> daemons;
    std::string only;
    std::string other_user = "nobody";
    std::uint64_t memory_limit_mib = 4096;
    bool keep = false;
    bool list = false;
    std::string hold_path;
    std::size_t hold_count = 0;
    unsigned hold_seconds = 0;
    po::options_description description("hostile_clients: hostile local clients against the real daemon");
    description.add_options()("help,h", "print this help and exit")(
        "daemon", po::value(&daemons)->composing(),
        "LABEL=PATH: a norva-urlcheck to measure (repeatable; default: the one beside this program)")(
        "only", po::value(&only), "ID,ID,...: run only these scenarios (see --list)")("list", po::bool_switch(&list),
                                                                                      "list the scenarios and exit")(
        "other-user", po::value(&other_user)->default_value(other_user),
        "the user the other client connects as where another user is needed (when run as root)")(
        "memory-limit", po::value(&memory_limit_mib)->default_value(memory_limit_mib),
        "MiB: the watchdog ends a daemon whose resident memory passes this")(
        "keep", po::bool_switch(&keep), "keep the work directory (logs, configurations)");
    // The helper processes of the connection-cap scenario.
    po::options_description helper("helper");
    helper.add_options()("hold-connections",
                         po::value(&hold_path))("count", po::value(&hold_count))("hold", po::value(&hold_seconds));
    po::options_description all;
    all.add(description).add(helper);
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, all), values);
        if (values.count("help")) {
            std::cout << description << '\n';
            return 0;
        }
        po::notify(values);
    } catch (const po::error& e) {
        std::cerr << "hostile_clients: " << e.what() << " (see --help)\n";
        return 2;
    }

    if (!hold_path.empty()) {
        std::signal(SIGPIPE, SIG_IGN);
        raise_own_descriptor_limit();
        return hostile::hold_connections(hold_path, hold_count, std::chrono::seconds(hold_seconds));
    }

    std::vector<hostile::scenario_t> scenarios = all_scenarios();
    if (list) {
        for (const hostile::scenario_t& s : scenarios)
            std::cout << s.id << ": " << s.title << " (bound " << s.bound.count() << " s)\n";
        return 0;
    }
    if (!only.empty()) {
        std::set<std::string> wanted;
        boost::algorithm::split(wanted, only, [](char c) { return c == ','; });
        std::erase_if(scenarios, [&](const hostile::scenario_t& s) { return !wanted.erase(s.id); });
        if (!wanted.empty()) {
            std::cerr << "hostile_clients: no scenario " << *wanted.begin() << " (see --list)\n";
            return 2;
        }
    }

    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    std::vector<hostile::side_t> sides;
    for (const std::string& d : daemons) {
        const std::size_t eq = d.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "hostile_clients: --daemon wants LABEL=PATH, not " << d << '\n';
            return 2;
        }
        sides.push_back({d.substr(0, eq), fs::absolute(d.substr(eq + 1)).string()});
    }
    if (sides.empty())
        sides.push_back({"this build", (bin / "norva-urlcheck").string()});

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    hostile::bench_setup_t setup;
    setup.configd = (bin / "urlcheck-configd").string();
    setup.daemon_descriptor_limit = raise_own_descriptor_limit();
    setup.interrupted = &interrupted;
    setup.memory_limit = memory_limit_mib << 20;
    if (::geteuid() == 0)
        if (const passwd* user = ::getpwnam(other_user.c_str())) {
            setup.other_uid = user->pw_uid;
            setup.other_gid = user->pw_gid;
        }
    if (setup.other_uid == static_cast<uid_t>(-1))
        std::cerr << "hostile_clients: the other client connects as this user (not root, or no user " << other_user
                  << ")\n";

    const fs::path work = fs::temp_directory_path() / fs::unique_path("norva-hostile-%%%%%%%%");
    int status = 0;
    try {
        fs::create_directories(work);
        fs::permissions(work, fs::perms(0755));
        setup.work_dir = work.string();
        setup.nvs_dir = (work / "nvs").string();
        build_databases(bin, setup.nvs_dir);

        std::vector<hostile::row_t> rows;
        for (const hostile::scenario_t& scenario : scenarios)
            for (const hostile::side_t& side : sides) {
                if (interrupted)
                    break;
                std::cerr << "== " << scenario.id << " [" << side.label << "]" << std::endl;
                rows.push_back(hostile::run_scenario(scenario, side, setup));
                const hostile::row_t& r = rows.back();
                std::cerr << "   peak " << r.peak << ", held " << r.held << ", answer " << r.answer << ", other client "
                          << r.latency << (r.note.empty() ? "" : "; " + r.note) << std::endl;
                if (r.note.starts_with("benchmark error"))
                    status = 1;
            }
        std::cout << hostile::table_text(rows);
    } catch (const std::exception& e) {
        std::cerr << "hostile_clients: " << e.what() << '\n';
        status = 1;
    }
    if (keep) {
        std::cerr << "hostile_clients: work directory kept: " << work.string() << '\n';
    } else {
        boost::system::error_code ignored;
        fs::remove_all(work, ignored);
    }
    return interrupted ? 130 : status;
}

// urlcheck-query [--socket PATH] [--category NAME]... [--address IP]... [--json] URL...
// urlcheck-query --bench [--connections N] [--depth D] [--urls FILE] [--duration S | --count C] [--rate R]
#include <fstream>
#include <iostream>

#include "tools/cli/command_line.h"
#include "tools/urlcheck-query/modes.h"

namespace po = cli::po;

namespace {

// The client socket of the example configuration (examples/urlcheck.json).
constexpr const char* default_socket = "/tmp/norva-urlcheck.sock";

// One URL a line; surrounding blanks and empty lines are skipped.
std::vector<std::string> read_lines(std::istream& in)
{
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        const auto last = line.find_last_not_of(" \t\r");
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    std::string socket_path = default_socket;
    std::vector<std::string> category_names;
    std::vector<std::string> addresses;
    std::vector<std::string> urls;
    std::string urls_file;
    bool json = false;
    bool bench = false;
    query::bench_options_t bench_options;

    cli::command_line_t line(
        "urlcheck-query",
        "Usage: urlcheck-query [--socket PATH] [--category NAME]... [--address IP]... [--json] [--] URL...\n"
        "       urlcheck-query --bench [--connections N] [--depth D] [--urls FILE] [--duration S | --count C] [--rate "
        "R]\n"
        "Without URL arguments the URLs are read from standard input, one a line.\n"
        "Exit status: 0 when every URL was answered (answers with an error code included),\n"
        "1 when the daemon cannot be reached or closes the connection, 2 for a usage error.\n");
    // clang-format off
    line.add_options()
        ("socket", po::value(&socket_path)->value_name("PATH"), "the daemon's client socket (default: " "/tmp/norva-urlcheck.sock" ")")
        ("category", po::value(&category_names)->value_name("NAME"), "ask only about this category (repeatable; e.g. UC_GAMBLING, gambling or 6)")
        ("address", po::value(&addresses)->value_name("IP"), "an IP address of the URL's host, as the client resolved it (repeatable)")
        ("json", po::bool_switch(&json), "print one JSON object per URL")
        ("bench", po::bool_switch(&bench), "load the daemon and print throughput and latency")
        ("connections", po::value(&bench_options.connections)->value_name("N"), "--bench: connections (default 8)")
        ("depth", po::value(&bench_options.depth)->value_name("D"), "--bench: requests in flight on each connection (default 32)")
        ("urls", po::value(&urls_file)->value_name("FILE"), "--bench: file with one URL a line")
        ("duration", po::value(&bench_options.duration_seconds)->value_name("S"), "--bench: seconds to run (default 10)")
        ("count", po::value(&bench_options.count)->value_name("C"), "--bench: stop after this many checks instead")
        ("rate", po::value(&bench_options.rate)->value_name("R"), "--bench: checks per second over all connections (default: as fast as possible)");
    // clang-format on
    if (const auto status = line.parse(argc, argv))
        return *status;
    if (bench_options.connections == 0 || bench_options.depth == 0)
        return line.usage_error("--connections and --depth must be at least 1");
    urls = line.operands();

    try {
        query::request_options_t request;
        for (const std::string& name : category_names)
            request.categories.push_back(query::parse_category(name));
        request.addresses = addresses;

        if (!urls_file.empty()) {
            std::ifstream in(urls_file);
            if (!in)
                throw query::failure_t("cannot read \"" + urls_file + "\"");
            const std::vector<std::string> more = read_lines(in);
            urls.insert(urls.end(), more.begin(), more.end());
        } else if (urls.empty()) {
            urls = read_lines(std::cin);
        }

        if (bench) {
            bench_options.socket_path = socket_path;
            bench_options.request = request;
            return query::run_bench(bench_options, urls);
        }
        query::query_options_t options{socket_path, request, json};
        return query::run_query(options, urls);
    } catch (const query::failure_t& e) {
        std::cerr << "urlcheck-query: " << e.what() << '\n';
        return 1;
    }
}

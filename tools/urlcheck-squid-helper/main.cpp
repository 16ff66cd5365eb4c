// urlcheck-squid-helper [--socket PATH] [--rewrite TEMPLATE] [options]
// A Squid helper that asks norva-urlcheck: an external ACL by default, a URL
// rewriter with --rewrite.
#include <csignal>
#include <string>
#include <vector>

#include <sys/un.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include "tools/cli/command_line.h"
#include "tools/urlcheck-client/client.h"
#include "tools/urlcheck-squid-helper/helper_core.h"
#include "tools/urlcheck-squid-helper/helper_loop.h"
#include "tools/urlcheck-squid-helper/line_protocol.h"

namespace po = boost::program_options;
using namespace squid_helper;

namespace {

// ORs in one bit at the value parse_category gives for each name. A urlcheck_client::failure_t
// thrown from it is turned into a usage error by main's handler.
std::uint64_t category_bits(const std::vector<std::string>& names)
{
    std::uint64_t bits = 0;
    for (const std::string& name : names)
        bits |= std::uint64_t{1} << urlcheck_client::parse_category(name);
    return bits;
}

// Only the three exact lowercase words are accepted; any other text throws po::error, which main
// reports as a usage error.
on_error_t parse_on_error(const std::string& text)
{
    if (text == "allow")
        return on_error_t::allow;
    if (text == "deny")
        return on_error_t::deny;
    if (text == "bh")
        return on_error_t::bh;
    throw po::error("--on-error takes allow, deny or bh, not \"" + text + "\"");
}

} // namespace

int main(int argc, char** argv)
{
    // These defaults stay in effect for every option that is not given.
    std::string socket_path = urlcheck_client::default_socket_path;
    std::string rewrite;
    std::vector<std::string> block;
    std::vector<std::string> allow;
    std::string on_error = "bh";
    bool legal_redirect = false;

    cli::command_line_t line(
        "urlcheck-squid-helper",
        "Usage: urlcheck-squid-helper [--socket PATH] [--rewrite TEMPLATE] [options]\n"
        "A Squid helper that asks norva-urlcheck about every URL Squid sends, one a line on\n"
        "standard input, with or without channel IDs (concurrency=N). Without --rewrite it is an\n"
        "external ACL (%URI): OK with category= notes when the URL is blocked, ERR otherwise.\n"
        "With --rewrite it is a URL rewriter: OK status=302 url=\"...\" when blocked, ERR otherwise.\n"
        "Exit status: 0 when Squid closed standard input and every line was answered,\n"
        "1 when Squid stopped reading the answers or the daemon left answers pending 10 s after that,\n"
        "2 for a usage error.\n");
    // clang-format off
    line.add_options()
        ("socket", po::value(&socket_path)->value_name("PATH"),
         "the daemon's client socket (default: /tmp/norva-urlcheck.sock)")
        ("rewrite", po::value(&rewrite)->value_name("TEMPLATE"),
         "be a URL rewriter (url_rewrite_program): redirect a blocked request to this URL, "
         "with %u the URL, %c the categories, %l the legal URL, %% a '%'")
        ("legal-redirect", po::bool_switch(&legal_redirect),
         "--rewrite: a request blocked only for a copyright owner's notice goes to the legal URL it names")
        ("block", po::value(&block)->value_name("CATEGORY"),
         "only this category blocks (repeatable; e.g. UC_GAMBLING, gambling or 6; default: every category)")
        ("allow", po::value(&allow)->value_name("CATEGORY"), "this category does not block (repeatable)")
        ("on-error", po::value(&on_error)->value_name("WHAT"),
         "the answer when the daemon gives no verdict: allow, deny or bh (default bh: Squid's own choice)");
    // clang-format on
    if (const auto status = line.parse(argc, argv))
        return *status;
    if (!line.operands().empty())
        return line.usage_error("unexpected argument \"" + line.operands().front() + "\"");

    helper_options_t options;
    try {
        // sun_path must also hold the terminating NUL, so the path may be at most sizeof(sun_path)
        // - 1 bytes long.
        if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un{}.sun_path))
            return line.usage_error("--socket needs a path of 1 to " +
                                    std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
        // Presence is tested through values() so that an explicitly empty --rewrite is rejected
        // rather than ignored. The interface changes only once the template has passed
        // template_error.
        if (line.values().count("rewrite")) {
            if (rewrite.empty())
                return line.usage_error("--rewrite needs a URL to redirect to");
            if (const std::string why = template_error(rewrite); !why.empty())
                return line.usage_error("--rewrite: " + why);
            options.interface = interface_t::url_rewriter;
            options.rewrite_template = rewrite;
        } else if (legal_redirect) {
            return line.usage_error("--legal-redirect goes with --rewrite");
        }
        options.legal_redirect = legal_redirect;
        options.on_error = parse_on_error(on_error);
        // Without --block the mask stays all ones, so every category blocks. --allow then clears
        // bits, so "--block gambling --allow gambling" blocks nothing.
        if (!block.empty())
            options.blocking = category_bits(block);
        options.blocking &= ~category_bits(allow);
    } catch (const po::error& e) {
        return line.usage_error(e.what());
    } catch (const urlcheck_client::failure_t& e) {
        return line.usage_error(e.what());
    }

    // Squid gone: a failed write says so, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The core holds the options, and the loop joins it to the daemon socket and Squid's standard
    // input and output; run's result is the exit status.
    helper_core_t core(options);
    helper_loop_t loop(core, socket_path, STDIN_FILENO, STDOUT_FILENO);
    return loop.run();
}

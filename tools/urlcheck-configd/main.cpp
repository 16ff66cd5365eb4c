// urlcheck-configd --config FILE [--daemon PATH] [--cloudd-socket PATH | --cloudd-silent] [--verbose]
#include <iostream>

#include "tools/cli/command_line.h"
#include "tools/urlcheck-configd/stand_in.h"
#include <boost/filesystem/operations.hpp>

namespace po = cli::po;

namespace {

// The daemon installed beside this program.
std::string default_daemon_path()
{
    // The error overload keeps a missing /proc from throwing.
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "norva-urlcheck";
    // Example: /usr/bin/urlcheck-configd gives /usr/bin/norva-urlcheck.
    return (self.parent_path() / "norva-urlcheck").string();
}

} // namespace

int main(int argc, char** argv)
{
    configd::options_t options;
    cli::command_line_t line(
        "urlcheck-configd",
        "Usage: urlcheck-configd --config FILE [--daemon PATH] [--cloudd-socket PATH | --cloudd-silent] [--verbose]\n"
        "Runs norva-urlcheck as ConfigD would: starts it, answers its configuration requests\n"
        "with the file's configuration, and prints its state changes. SIGHUP reads the file\n"
        "again; SIGTERM and Ctrl-C end the daemon in order.\n");
    // clang-format off
    line.add_options()
        ("config", po::value(&options.config_path)->value_name("FILE")->required(),
         "the configuration file (JSON form of nv.UrlCheckConfig)")
        ("daemon", po::value(&options.daemon_path)->value_name("PATH"),
         "the daemon executable (default: norva-urlcheck beside this program)")
        ("cloudd-socket", po::value(&options.cloudd_socket)->value_name("PATH"),
         "socket path of CloudD to tell the daemon (default: CloudD is not installed)")
        ("cloudd-silent", po::bool_switch(&options.cloudd_silent),
         "list CloudD as installed but never answer the daemon's question for its socket")
        ("verbose", po::bool_switch(&options.verbose), "also print every statistics notification");
    // clang-format on
    if (const auto status = line.parse(argc, argv))
        return *status;
    // Only options are accepted; the first stray operand is reported.
    if (!line.operands().empty())
        return line.usage_error("unexpected argument \"" + line.operands().front() + "\"");
    // Silent mode lists CloudD but never answers, while a socket path is an answer, so the two
    // cannot be combined.
    if (options.cloudd_silent && !options.cloudd_socket.empty())
        return line.usage_error("--cloudd-silent and --cloudd-socket exclude each other");
    // The default is filled in after parsing, so an explicit --daemon always wins.
    if (options.daemon_path.empty())
        options.daemon_path = default_daemon_path();

    // The constructor throws on a bad configuration file, and run() throws when socketpair, access
    // or fork fails; each error is printed with the program's prefix and ends the program with
    // status 1.
    try {
        configd::stand_in_t stand_in(std::move(options));
        return stand_in.run();
    } catch (const std::exception& e) {
        configd::say(e.what());
        return 1;
    }
}

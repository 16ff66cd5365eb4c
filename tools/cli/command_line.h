// The command line of a program beside the daemon (or of one nvs-tool
// command), read with program_options the same way everywhere: "--help"/"-h"
// prints the usage on standard output, "--version" the version line, "--"
// ends the options, and a usage error is one line on standard error with
// exit status 2.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/program_options.hpp>

namespace cli {

namespace po = boost::program_options;

// Exit status of a usage error.
inline constexpr int usage_status = 2;

// "<name> <version>" as every program of the project prints it.
std::string version_line(std::string_view name);

class command_line_t {
public:
    // `program` names it in messages ("nvs-tool lookup"); its first word is the
    // name in the version line. `usage` is printed by --help before the options:
    // the synopsis and what the program does, each line ending in a newline.
    command_line_t(std::string program, std::string usage);

    // The program's own options; --help and --version are already there.
    po::options_description_easy_init add_options() { return options_.add_options(); }

    // Reads the arguments (the program name excluded). Returns the exit status
    // when the program is to stop at once: 0 after printing the help or the
    // version, usage_status after reporting a usage error. Nothing: go on with
    // values() and operands(). Variables bound with po::value(&x) are set.
    std::optional<int> parse(std::span<const std::string_view> args);
    std::optional<int> parse(int argc, char** argv);

    const po::variables_map& values() const noexcept { return values_; }
    // The arguments that are not options, in order; after "--" every one.
    const std::vector<std::string>& operands() const noexcept { return operands_; }

    // Reports a usage error the program found itself: one line on standard
    // error ("<program>: <message> (see --help)"); returns usage_status.
    int usage_error(std::string_view message) const;

private:
    std::string program_;
    std::string usage_;
    po::options_description options_;
    po::variables_map values_;
    std::vector<std::string> operands_;
};

} // namespace cli

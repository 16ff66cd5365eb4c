/*
 * Parses a program's arguments with boost program_options: the program's own options, plus --help
 * and --version, are joined with a hidden positional "operand" option that collects every other
 * argument. parse stores the values, answers --help and --version before po::notify, and only then
 * lets notify fill the bound variables. Any po::error from storing or notifying is reworded by
 * describe and reported by usage_error as one line on standard error with usage_status.
 */
#include "tools/cli/command_line.h"

#include <algorithm>
#include <iostream>

#include "app/version.h"

namespace cli {

namespace {

// The option library's words, said the way our programs say them.
std::string describe(const po::error& e)
{
    // The casts are tried in turn and the first match gives the wording; any other po::error keeps
    // the library's own what() text.
    if (const auto* unknown = dynamic_cast<const po::unknown_option*>(&e))
        return "unknown option \"" + unknown->get_option_name() + "\"";
    if (const auto* syntax = dynamic_cast<const po::invalid_command_line_syntax*>(&e);
        syntax && syntax->kind() == po::invalid_syntax::missing_parameter)
        return syntax->get_option_name() + " needs a value";
    if (const auto* required = dynamic_cast<const po::required_option*>(&e))
        return required->get_option_name() + " is required";
    return e.what();
}

} // namespace

std::string version_line(std::string_view name)
{
    return std::string(name) + ' ' + uc::program_version;
}

command_line_t::command_line_t(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)), options_("Options")
{
    // clang-format off
    options_.add_options()
        ("help,h", "print this help and exit")
        ("version", "print the version and exit");
    // clang-format on
}

std::optional<int> command_line_t::parse(int argc, char** argv)
{
    // With argc 0 the range is empty. Otherwise argv[0], the program name, is skipped.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    return parse(args);
}

std::optional<int> command_line_t::parse(std::span<const std::string_view> args)
{
    po::options_description operand;
    // po::value(&operands_) fills operands_ only when po::notify runs, so operands() is empty
    // after an early return for help, version or an error.
    operand.add_options()("operand", po::value(&operands_));
    po::options_description all;
    all.add(options_).add(operand);
    po::positional_options_description positional;
    // A count of -1 sends every positional argument, however many, to "operand".
    positional.add("operand", -1);

    const std::vector<std::string> arguments(args.begin(), args.end());
    try {
        po::store(po::command_line_parser(arguments).options(all).positional(positional).run(), values_);
        // Help and version are checked before notify, so a missing required option or a failing
        // notifier cannot stop them. Help wins when both are given.
        if (values_.count("help")) {
            std::cout << usage_ << '\n' << options_ << std::flush;
            return 0;
        }
        if (values_.count("version")) {
            // Only the first word of program_ is used, so "nvs-tool lookup" prints "nvs-tool
            // <version>".
            std::cout << version_line(program_.substr(0, program_.find(' '))) << std::endl;
            return 0;
        }
        po::notify(values_);
    } catch (const po::error& e) {
        return usage_error(describe(e));
    }
    return std::nullopt;
}

int command_line_t::usage_error(std::string_view message) const
{
    std::string line(message);
    // Newlines in a library or caller message become spaces, which keeps the report to exactly one
    // line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::cerr << program_ << ": " << line << " (see --help)" << std::endl;
    return usage_status;
}

} // namespace cli

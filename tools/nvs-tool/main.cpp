// nvs-tool: dispatches to one subcommand.
#include "tools/nvs-tool/commands.h"

#include "tools/cli/command_line.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

struct command_t {
    std::string_view name;
    // Gets the arguments after the command name.
    int (*run)(nvs_tool::args_t);
    std::string_view summary;
};

// The order here is both the order of the help listing and the order of the search.
constexpr command_t commands[] = {
    {"url", nvs_tool::run_url, "url URL...              show how each URL is read (one JSON object per line)"},
    {"keygen", nvs_tool::run_keygen, "keygen PRIVATE.pem PUBLIC.pem   make a new key pair for signing databases"},
    {"build", nvs_tool::run_build, "build --key PRIVATE.pem SOURCE.txt OUTPUT.nvs   build one signed database"},
    {"dump", nvs_tool::run_dump, "dump [--records] FILE...   show a database's header, sections and records"},
    {"verify", nvs_tool::run_verify, "verify FILE...           open each database as the daemon does"},
    {"lookup", nvs_tool::run_lookup,
     "lookup --dir DIR [--category NAME]... [--address IP]... [--keys] [--json] URL...\n"
     "                           check URLs against the databases of DIR and show what decided"},
    {"import", nvs_tool::run_import,
     "import [--map FILE] [--sources DIR] [--key PRIVATE.pem --output DIR] LISTS...\n"
     "                           turn squidGuard-style list folders into sources or databases"},
};

std::string usage()
{
    std::string text = "Usage: nvs-tool [--help | --version]\n"
                       "       nvs-tool COMMAND [OPTIONS] [--] [ARGS...]\n"
                       "Commands (each answers --help):\n";
    for (const auto& c : commands)
        text.append("  ").append(c.summary).append("\n");
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // argv[0] is skipped; with argc of 0 the list is empty.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    cli::command_line_t line("nvs-tool", usage());
    // Options before the command are nvs-tool's own; "--" ends them.
    std::size_t at = 0;
    // Leading arguments that start with "-" are nvs-tool's own options. The scan stops at the
    // first other argument or at "--".
    while (at < args.size() && args[at].starts_with("-") && args[at] != "--")
        ++at;
    if (at > 0) {
        // Only those leading options are parsed; a status means parsing already decided the exit.
        if (const auto status = line.parse(nvs_tool::args_t(args).first(at)))
            return *status;
        // Only "-" gets here: not an option, and no command either.
        return line.usage_error("unknown command \"" + line.operands().front() + "\"");
    }
    // After "--" the next argument is the command even if it starts with "-".
    if (at < args.size() && args[at] == "--")
        ++at;
    if (at == args.size())
        return line.usage_error("no command given");
    if (args[at] == "help")
        return *line.parse(std::vector<std::string_view>{"--help"});
    for (const auto& c : commands)
        if (c.name == args[at])
            return c.run(nvs_tool::args_t(args).subspan(at + 1));
    return line.usage_error("unknown command \"" + std::string(args[at]) + "\"");
}

// Every program and every nvs-tool command, started as a process, on what
// their command lines share: --help prints the usage on standard output with
// status 0, --version prints the version line, "--" ends the options, and a
// usage error is one line on standard error with status 2 (125 for the
// daemon, whose statuses ConfigD and scripts rely on).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

struct row_t {
    std::string name;                 // how a failing row is named
    std::string program;              // in the build's bin directory
    std::vector<std::string> command; // the words before the options ({"lookup"})
    std::string help_begins;          // the first words of the help
    std::string version_name;         // the name in the version line
    int usage_status = 2;
    std::string error_begins; // the beginning of a usage error line
    // Usage errors besides an unknown option, each a whole argument list after the command.
    std::vector<std::vector<std::string>> usage_errors;
    // Arguments after the command in which "--" makes something that looks
    // like an option an operand, and what that gives (texts looked for in
    // standard output and standard error; empty: not looked for).
    std::vector<std::string> after_dashes;
    int after_dashes_status = 0;
    std::string after_dashes_out;
    std::string after_dashes_err;
};

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& a : args)
        text += "[" + a + "]";
    return text;
}

class CommandLines : public ::testing::Test {
protected:
    CommandLines()
    {
        // Operands of the "--" rows, found in the directory the programs start in.
        write_file(dir / "-source.txt", "name gamble\nurl casino.example\n");
    }

    process_result_t run(const row_t& row, const std::vector<std::string>& args) const
    {
        process_options_t options;
        options.program = bin_path(row.program);
        options.argv = {row.program};
        options.argv.insert(options.argv.end(), row.command.begin(), row.command.end());
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.unset_env = {"COM_NORVA_MONITOR", "COM_NORVA_ADD_LOG_PIPE"};
        options.cwd = dir.path().string();
        return run_process(options);
    }

    std::vector<row_t> rows() const
    {
        const std::string key = nv::nvs::test::test_private_key_path();
        const std::string nvs_tool = "nvs-tool";
        // clang-format off
        return {
            {"norva-urlcheck", "norva-urlcheck", {}, "Command line options:", "norva-urlcheck", 125, "Error: ",
             {{"--version=1"}},
             {"--", "--help"}, 1, "Cannot run standalone.", ""},
            {"nvs-tool", nvs_tool, {}, "Usage: nvs-tool", nvs_tool, 2, "nvs-tool: ",
             {{}, {"no-such-command"}},
             {"--", "--version"}, 2, "", "unknown command \"--version\""},
            {"nvs-tool url", nvs_tool, {"url"}, "Usage: nvs-tool url", nvs_tool, 2, "nvs-tool url: ",
             {{}},
             {"--", "--help"}, 0, "\"host\":\"--help\"", ""},
            {"nvs-tool keygen", nvs_tool, {"keygen"}, "Usage: nvs-tool keygen", nvs_tool, 2, "nvs-tool keygen: ",
             {{}, {"only-one.pem"}, {"a.pem", "b.pem", "c.pem"}},
             {"--", "-private.pem", "-public.pem"}, 0, "Wrote -private.pem", ""},
            {"nvs-tool build", nvs_tool, {"build"}, "Usage: nvs-tool build", nvs_tool, 2, "nvs-tool build: ",
             {{"source.txt", "out.nvs"}, {"--key", key, "source.txt"}, {"--key"}},
             {"--key", key, "--", "-source.txt", "-out.nvs"}, 0, "-out.nvs: 1 records", ""},
            {"nvs-tool dump", nvs_tool, {"dump"}, "Usage: nvs-tool dump", nvs_tool, 2, "nvs-tool dump: ",
             {{}, {"-r"}},
             {"--", "--records"}, 1, "", "--records: open: No such file or directory"},
            {"nvs-tool verify", nvs_tool, {"verify"}, "Usage: nvs-tool verify", nvs_tool, 2, "nvs-tool verify: ",
             {{}},
             {"--", "--help"}, 1, "", "--help: open: No such file or directory"},
            {"nvs-tool lookup", nvs_tool, {"lookup"}, "Usage: nvs-tool lookup", nvs_tool, 2, "nvs-tool lookup: ",
             {{}, {"http://a.example/"}, {"--dir", "."}, {"--dir"}, {"--dir", ".", "--category", "casino", "http://a/"}},
             {"--dir", ".", "--", "--json"}, 0, "--json\n  categories: none\n", ""},
            {"nvs-tool import", nvs_tool, {"import"}, "Usage: nvs-tool import", nvs_tool, 2, "nvs-tool import: ",
             {{}, {"lists"}, {"--output", "nvs", "lists"}, {"--key", key, "--sources", "src"}},
             {"--sources", "src", "--", "--show-map"}, 1, "", "--show-map: Not a directory"},
            {"urlcheck-query", "urlcheck-query", {}, "Usage: urlcheck-query", "urlcheck-query", 2, "urlcheck-query: ",
             {{"--connections", "0", "--bench"}, {"--socket"}},
             {"--socket", "none.sock", "--", "--help"}, 1, "", "cannot connect to the daemon"},
            {"urlcheck-configd", "urlcheck-configd", {}, "Usage: urlcheck-configd", "urlcheck-configd", 2,
             "urlcheck-configd: ",
             {{}, {"--config"}, {"--config", "x.json", "stray"}},
             {"--config", "none.json", "--", "--verbose"}, 2, "", "unexpected argument \"--verbose\""},
            {"urlcheck-squid-helper", "urlcheck-squid-helper", {}, "Usage: urlcheck-squid-helper",
             "urlcheck-squid-helper", 2, "urlcheck-squid-helper: ",
             {{"--socket"}, {"--on-error", "maybe"}, {"--rewrite", ""}, {"--legal-redirect"}, {"--block", "no-such"},
              {"stray"}},
             {"--", "--help"}, 2, "", "unexpected argument \"--help\""},
        };
        // clang-format on
    }

    temp_dir_t dir;
};

TEST_F(CommandLines, HelpGoesToStandardOutputWithStatusZero)
{
    for (const auto& row : rows()) {
        for (const std::string option : {"--help", "-h"}) {
            SCOPED_TRACE(row.name + " " + option);
            const auto result = run(row, {option});
            ASSERT_TRUE(result.exited) << describe(result);
            EXPECT_EQ(result.exit_status, 0) << describe(result);
            EXPECT_TRUE(result.out.starts_with(row.help_begins)) << result.out;
            EXPECT_NE(result.out.find("--version"), std::string::npos) << "the help lists --version:\n" << result.out;
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(CommandLines, VersionLineNamesTheProgram)
{
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto result = run(row, {"--version"});
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, 0) << describe(result);
        EXPECT_EQ(result.out, row.version_name + " " + uc::program_version + "\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(CommandLines, UsageErrorIsOneLineOnStandardError)
{
    for (const auto& row : rows()) {
        auto cases = row.usage_errors;
        cases.push_back({"--no-such-option"});
        for (const auto& args : cases) {
            SCOPED_TRACE(row.name + " " + joined(args));
            const auto result = run(row, args);
            ASSERT_TRUE(result.exited) << describe(result);
            EXPECT_EQ(result.exit_status, row.usage_status) << describe(result);
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.starts_with(row.error_begins)) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
        }
    }
}

TEST_F(CommandLines, DoubleDashEndsTheOptions)
{
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name + " " + joined(row.after_dashes));
        const auto result = run(row, row.after_dashes);
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, row.after_dashes_status) << describe(result);
        EXPECT_NE(result.out.find(row.after_dashes_out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(row.after_dashes_err), std::string::npos) << result.err;
        // What follows "--" is never taken for --help.
        EXPECT_EQ(result.out.find(row.help_begins), std::string::npos) << result.out;
    }
}

} // namespace
} // namespace nv::test

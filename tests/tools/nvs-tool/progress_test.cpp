// Long work of nvs-tool (import, build) shows how far it got on standard error
// while that is a terminal, and nothing when it is a pipe or a file: scripts
// and logs get only the real messages.
#include <pty.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "tests/support/nvs_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

// Erases the rest of the terminal line: written only by a progress report.
const std::string erase_line = "\x1b[K";

class Progress : public ::testing::Test {
protected:
    Progress()
    {
        boost::filesystem::create_directories(dir.path() / "lists" / "gambling");
        std::string domains;
        for (int i = 0; i < 100; ++i)
            domains += "casino" + std::to_string(i) + ".example\n";
        write_file(dir / "lists/gambling/domains", domains);
        write_file(
            dir / "source.txt", "name gamble\n" + [] {
                std::string entries;
                for (int i = 0; i < 100; ++i)
                    entries += "url casino" + std::to_string(i) + ".example\n";
                return entries;
            }());
    }

    std::vector<std::vector<std::string>> commands() const
    {
        const std::string key = nv::nvs::test::test_private_key_path();
        return {
            {"import", "--key", key, "--output", dir / "nvs", dir / "lists"},
            {"build", "--key", key, dir / "source.txt", dir / "built.nvs"},
        };
    }

    process_options_t tool(const std::vector<std::string>& args) const
    {
        process_options_t options;
        options.program = bin_path("nvs-tool");
        options.argv = {"nvs-tool"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        return options;
    }

    temp_dir_t dir;
};

TEST_F(Progress, QuietWhenStandardErrorIsNotATerminal)
{
    for (const auto& args : commands()) {
        SCOPED_TRACE(args.front());
        const auto result = run_process(tool(args));
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, 0) << describe(result);
        EXPECT_EQ(result.err, "");
    }
}

// Standard error on a pseudo-terminal whose other side this test reads.
TEST_F(Progress, ShownOnATerminal)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> stages;
    } rows[] = {
        {commands()[0], {"reading " + (dir / "lists/gambling/domains"), "building gamble.nvs (1 of 1)"}},
        {commands()[1], {"reading " + (dir / "source.txt"), "building " + (dir / "built.nvs")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.front());
        int controller = -1, terminal = -1;
        // Wide enough that no stage is cut to the terminal's width.
        winsize size{};
        size.ws_col = 1000;
        size.ws_row = 50;
        ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, &size), 0);
        auto options = tool(row.args);
        options.inherit = {{STDERR_FILENO, terminal}};
        auto child = child_process_t::start(options);
        ::close(terminal);
        std::string shown;
        // Read until every copy of the terminal side is closed (EIO).
        std::thread reader([&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(controller, buffer, sizeof buffer)) > 0;)
                shown.append(buffer, std::size_t(n));
        });
        const auto result = child.wait(60s);
        reader.join();
        ::close(controller);
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, 0) << describe(result);
        for (const auto& stage : row.stages)
            EXPECT_NE(shown.find("\r" + stage), std::string::npos) << stage << " not in:\n" << shown;
        // The report is erased at the end, and standard output carries only results.
        EXPECT_TRUE(shown.ends_with("\r" + erase_line)) << shown;
        EXPECT_EQ(result.out.find(erase_line), std::string::npos) << result.out;
    }
}

} // namespace
} // namespace nv::test

// nvs-tool verify: opens each database exactly as the daemon does.
#include "tools/nvs-tool/commands.h"
#include "tools/nvs-tool/failure_text.h"

#include "nvs/file.h"
#include "tools/cli/command_line.h"

#include <cstdio>
#include <string>

namespace nvs_tool {

int run_verify(args_t args)
{
    cli::command_line_t line(
        "nvs-tool verify", "Usage: nvs-tool verify [--] FILE...\n"
                           "Opens each database as the daemon does: prints \"FILE: OK, N records\" for a good one,\n"
                           "\"FILE: \" and the error on standard error for a bad one. Exit status 1 if any is bad.\n");
    if (const auto status = line.parse(args))
        return *status;
    if (line.operands().empty())
        return line.usage_error("no database file given");
    int status = 0;
    for (const std::string& path : line.operands()) {
        try {
            // Opening the file performs the whole check; a system_error from it marks only that
            // file bad, and the loop goes on.
            const nv::nvs::file_t file(path);
            std::printf("%s: OK, %llu records\n", path.c_str(), static_cast<unsigned long long>(file.record_count()));
        } catch (const boost::system::system_error& e) {
            // stdout is flushed first so the OK lines and error lines come out in argument order
            // on a shared terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s\n", path.c_str(), failure_text(e).c_str());
            status = 1;
        }
    }
    // 1 if any file failed, else 0.
    return status;
}

} // namespace nvs_tool

// nvs-tool build: a documented text source -> one signed database file.
#include "tools/cli/command_line.h"
#include "tools/cli/progress.h"
#include "tools/nvs-tool/atomic_file.h"
#include "tools/nvs-tool/commands.h"
#include "tools/nvs-tool/database_builder.h"

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace nvs_tool {

int run_build(args_t args)
{
    std::string key_path;
    // The key option is required, so parse rejects a command line without it.
    cli::command_line_t line("nvs-tool build",
                             "Usage: nvs-tool build --key PRIVATE.pem [--] SOURCE.txt OUTPUT.nvs\n"
                             "Builds one signed database from a text source (see docs/nvs-source-format.md).\n"
                             "On a terminal, the progress of a large source shows on standard error.\n");
    line.add_options()("key", cli::po::value(&key_path)->value_name("PRIVATE.pem")->required(),
                       "the private key that signs the database");
    // A set status means the command stops here with it, e.g. after help or a bad option.
    if (const auto status = line.parse(args))
        return *status;
    const std::vector<std::string>& files = line.operands();
    if (files.size() != 2)
        return line.usage_error("expected two files, SOURCE.txt and OUTPUT.nvs");
    try {
        // Created before any work, so progress can show while the source is read and built.
        cli::progress_t progress;
        const auto key = nv::nvs::index::dsa_key_t::read_private_pem(key_path);
        progress.stage("reading " + files[0]);
        // Forwards the reader's done and total counts to the progress display.
        const auto source = read_source(files[0], [&](auto done, auto total) { progress.advance(done, total); });
        progress.stage("building " + files[1]);
        const auto built = build_database(source, key);
        // Written beside the output and renamed over it, so a failure leaves any earlier
        // OUTPUT.nvs untouched.
        write_atomically(files[1], built.image);
        // Clears the progress line on standard error before the summary goes to standard output.
        progress.clear();
        std::printf("%s: %llu records, %zu bytes\n", files[1].c_str(), static_cast<unsigned long long>(built.records),
                    built.image.size());
    } catch (const source_error_t& e) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
        return 1;
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "nvs-tool build: %s\n", e.what());
        return 1;
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "nvs-tool build: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace nvs_tool

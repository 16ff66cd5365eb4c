// nvs-tool keygen: a new DSA key pair of the size database signatures use.
#include "tools/nvs-tool/commands.h"

#include "nvs/write/dsa_key.h"
#include "tools/cli/command_line.h"

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <string>

namespace nvs_tool {

int run_keygen(args_t args)
{
    cli::command_line_t line("nvs-tool keygen",
                             "Usage: nvs-tool keygen [--] PRIVATE.pem PUBLIC.pem\n"
                             "Writes a new DSA key pair (512-bit p, 160-bit q) as standard PEM files; the private key\n"
                             "with mode 0600. Existing files are never overwritten.\n");
    // A returned status means the command line has already settled the exit code.
    if (const auto status = line.parse(args))
        return *status;
    if (line.operands().size() != 2)
        return line.usage_error("expected two files, PRIVATE.pem and PUBLIC.pem");
    const std::string private_path(line.operands()[0]), public_path(line.operands()[1]);
    try {
        const auto key = nv::nvs::index::dsa_key_t::generate();
        // The private key is written first so that a failure on the public file can delete it
        // again. The inner handler rethrows so the outer handler still reports the error.
        key.write_private_pem(private_path);
        try {
            key.write_public_pem(public_path);
        } catch (...) {
            // A private key without its public half would only confuse.
            std::remove(private_path.c_str());
            throw;
        }
    } catch (const boost::system::system_error& e) {
        // Only boost system errors become a message and exit status 1; no success line is printed
        // then.
        std::fprintf(stderr, "nvs-tool keygen: %s\n", e.what());
        return 1;
    }
    // Reached only when both files were written.
    std::printf("Wrote %s (private, keep it secret) and %s (public)\n", private_path.c_str(), public_path.c_str());
    return 0;
}

} // namespace nvs_tool

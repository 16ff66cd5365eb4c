// nvs-tool url: shows how URLs are read, as the daemon will look them up.
#include "tools/nvs-tool/commands.h"
#include "tools/nvs-tool/json_writer.h"

#include "nvs/url/url.h"
#include "tools/cli/command_line.h"

#include <cstdio>
#include <string>

namespace nvs_tool {

namespace {

// One JSON object per URL with fields in a fixed order: port only when present, parameters as
// [name, value] pairs in order, then the escaped and plain renderings of the whole URL.
std::string describe(const nv::nvs::url_t& url)
{
    using format_t = nv::nvs::url_t::format_t;
    json_writer_t json;
    json.begin_object()
        .field("scheme", url.scheme())
        .field("user", url.user())
        .field("password", url.password())
        .field("host", url.host());
    if (url.port())
        json.field("port", std::int64_t(*url.port()));
    json.field("path", url.path()).key("parameters").begin_array();
    for (const auto& p : url.parameters())
        json.begin_array().string(p.name).string(p.value).end_array();
    json.end_array()
        .field("fragment", url.fragment())
        .field("escaped", url.str(format_t::escaped))
        .field("plain", url.str(format_t::plain))
        .end_object();
    return json.release();
}

} // namespace

int run_url(args_t args)
{
    cli::command_line_t line("nvs-tool url", "Usage: nvs-tool url [--] URL...\n"
                                             "Shows how each URL is read, as the daemon reads it before a lookup:\n"
                                             "one JSON object per URL, in argument order.\n");
    // A value from parse means the command ends at once with that status.
    if (const auto status = line.parse(args))
        return *status;
    if (line.operands().empty())
        return line.usage_error("no URL given");
    // Objects are written in argument order, each followed by a newline.
    for (const std::string& text : line.operands()) {
        std::string json = describe(nv::nvs::url_t(text));
        json += '\n';
        std::fwrite(json.data(), 1, json.size(), stdout);
    }
    // Output is buffered, so the flush and ferror check catch write errors such as a closed pipe
    // and turn them into status 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("nvs-tool url: write");
        return 1;
    }
    return 0;
}

} // namespace nvs_tool

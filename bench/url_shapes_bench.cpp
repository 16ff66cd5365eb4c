// What one large client request of a hostile shape costs on its way in: the
// frame, the parsed message, the URL object, both text forms, the log line and
// the lookup keys of a check. Each shape runs in a child process of its own,
// which reports its time and its peak memory above what it held before the
// frame arrived (VmHWM against VmRSS), and that growth as a multiple of the frame.
//
//   build/bin/url_shapes_bench [MiB] [shape...]     (default 16 MiB, every shape)
#include "ipc/request_url.h"
#include "nvs/lookup/context.h"
#include "nvs/lookup/key_filter.h"
#include "nvs/url/log_text.h"
#include "proto/urlcheck_client_ipc.pb.h"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nv::nvs::url_t;

// A field of /proc/self/status in KiB.
long status_kib(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

std::string repeat_to(std::string_view unit, std::size_t size, std::string prefix = {})
{
    while (prefix.size() + unit.size() <= size)
        prefix += unit;
    return prefix;
}

// Text of n numbered items "<prefix><i><suffix>" joined by `separator`, up to `size` bytes.
std::string numbered(std::string prefix, std::string_view item, std::string_view separator, std::size_t size)
{
    for (std::size_t i = 0; prefix.size() < size; ++i) {
        prefix += item;
        prefix += std::to_string(i);
        prefix += separator;
    }
    return prefix;
}

struct shape_t {
    const char* name;
    std::function<uc::ClientMessage(std::size_t)> request;
};

uc::ClientMessage raw(std::string text)
{
    uc::ClientMessage m;
    m.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    m.set_serial(1);
    m.set_raw_url(std::move(text));
    return m;
}

const std::vector<shape_t> shapes = {
    {"amp", [](std::size_t n) { return raw(repeat_to("&", n, "http://h.example/?")); }},
    {"slash", [](std::size_t n) { return raw(repeat_to("/", n)); }},
    {"dot", [](std::size_t n) { return raw(repeat_to(".", n)); }},
    {"percent", [](std::size_t n) { return raw(repeat_to("%", n)); }},
    {"escapes", [](std::size_t n) { return raw(repeat_to("%01", n, "http://h.example/")); }},
    {"utf8_path", [](std::size_t n) { return raw(repeat_to("\xC3\xA9", n, "http://h.example/")); }},
    {"utf8_labels", [](std::size_t n) { return raw(repeat_to("\xC3\xA9\xC3\xA8.", n, "http://")); }},
    {"params_1m", [](std::size_t n) { return raw(numbered("http://h.example/p?", "k", "=v&", n)); }},
    // As many parameters as a request may carry, filling the size between them.
    {"params_64k",
     [](std::size_t n) {
         std::string url = "http://h.example/p?";
         const std::string value(n / 65536 - 9, 'v');
         for (int i = 0; i < 65536; ++i)
             url += "k" + std::to_string(i) + "=" + value + "&";
         return raw(std::move(url));
     }},
    {"addresses_1024",
     [](std::size_t n) {
         uc::ClientMessage m = raw(repeat_to("a", n - 64 * 1024, "http://h.example/"));
         for (unsigned i = 0; i < 1024; ++i)
             m.mutable_addresses()->add_ip()->set_address("2001:db8::" + std::to_string(i) + "%lo");
         return m;
     }},
    {"decoded_params",
     [](std::size_t n) {
         uc::ClientMessage m = raw({});
         m.clear_raw_url();
         auto* decoded = m.mutable_decoded_url();
         decoded->set_host("h.example");
         decoded->set_path("/p");
         for (std::size_t i = 0, size = 0; size < n; ++i) {
             auto* p = decoded->add_parameters();
             p->set_name("k" + std::to_string(i));
             p->set_value("v");
             size += p->name().size() + 6;
         }
         return m;
     }},
    {"addresses",
     [](std::size_t n) {
         uc::ClientMessage m = raw("http://h.example/");
         for (std::size_t i = 0, size = 0; size < n; ++i) {
             char text[64];
             std::snprintf(text, sizeof text, "2001:db8::%zx:%zx", i >> 16, i & 0xffff);
             m.mutable_addresses()->add_ip()->set_address(text);
             size += std::strlen(text) + 4;
         }
         return m;
     }},
};

// The work a check request costs before and around its database lookups.
std::string run(const std::string& frame)
{
    uc::ClientMessage request;
    if (!request.ParseFromString(frame))
        return "unparsed";
    std::shared_ptr<const url_t> url;
    try {
        url = uc::make_request_url(request);
    } catch (const boost::system::system_error& e) {
        return std::string("refused: ") + e.code().message();
    }
    std::size_t sink = url->str(url_t::format_t::escaped).size() + url->str(url_t::format_t::plain).size();
    sink += ("Check URL: " + nv::nvs::url_log_text(*url)).size();
    // The keys are computed here, not searched: no filter is asked.
    static const nv::nvs::key_filter_t no_keys;
    nv::nvs::index::context_t context(*url, no_keys);
    for (unsigned level = 1; level <= 4; ++level)
        for (unsigned depth : {0u, 1u, 8u, 64u})
            sink += context.host_key(level, depth)[0];
    for (const auto& address : url->addresses()) {
        sink += context.address_key(address, 0)[0];
        if (address.is_v6())
            sink += context.ipv6_prefix_key(address, 48)[0] + context.ipv6_prefix_key(address, 64)[0];
    }
    sink += context.parameter_keys().size();
    return "checked (" + std::to_string(sink) + ")";
}

void measure(const shape_t& shape, std::size_t size)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child != 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return;
    }
    // The frame as the link holds it. What the process holds with it is the
    // baseline, the peak is counted from there (writing 5 to clear_refs resets
    // VmHWM), and the frame is added back.
    std::string frame;
    shape.request(size).SerializeToString(&frame);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:") - long(frame.size() >> 10);
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = run(frame);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM:");
    const double growth_mib = double(peak - before) / 1024;
    std::printf("%-15s frame %6.1f MiB  time %7.3f s  peak growth %7.1f MiB (%5.1fx frame)  %s\n", shape.name,
                double(frame.size()) / (1 << 20), seconds, growth_mib, growth_mib * (1 << 20) / double(frame.size()),
                outcome.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t size = std::size_t(argc > 1 ? std::atof(argv[1]) * (1 << 20) : 16 << 20);
    for (const auto& shape : shapes) {
        bool wanted = argc <= 2;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || shape.name == std::string_view(argv[i]);
        if (wanted)
            measure(shape, size);
    }
    return 0;
}

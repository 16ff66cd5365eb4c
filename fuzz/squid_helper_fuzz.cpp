// Fuzzes the Squid helper's line protocol and state: the input is cut into
// pieces of Squid's byte stream, each followed by an event of the daemon's
// side (answers to some requests in flight, a lost connection, no daemon at
// all). Whatever comes, every line must get exactly one answer line, and
// nothing may stay pending once input has ended and the daemon is gone.
#include "tools/urlcheck-squid-helper/helper_core.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

uc::ServerMessage answer_to(std::uint32_t serial, std::uint8_t byte)
{
    uc::ServerMessage message;
    message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
    message.set_serial(serial);
    uc::UrlResult& result = *message.mutable_url_result();
    result.set_error(byte % 7 == 0 ? nv::EC_NO_NVS_BASES : nv::EC_OK);
    if (byte & 1)
        result.add_categories(nv::UC_GAMBLING);
    if (byte & 2) {
        result.add_categories(nv::UC_OWNERS_NOTICE);
        result.set_piracy_legal_url("https://store.example/\"\n");
    }
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    squid_helper::helper_options_t options;
    options.on_error = static_cast<squid_helper::on_error_t>(data[0] % 3);
    if (data[0] & 4) {
        options.interface = squid_helper::interface_t::url_rewriter;
        options.rewrite_template = "http://block.example/?u=%u&c=%c&l=%l";
        options.legal_redirect = (data[0] & 8) != 0;
    }
    squid_helper::helper_core_t core(options);
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::size_t lines = 0;
    std::size_t answers = 0;
    std::vector<squid_helper::check_request_t> in_flight;
    const auto collect = [&] {
        const std::string out = core.take_output();
        require(out.empty() || out.back() == '\n');
        answers += static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    };
    // Pieces of 1 to 64 bytes; the byte after each piece picks the event.
    while (!input.empty()) {
        const std::size_t piece = std::min<std::size_t>(input.size(), 1 + static_cast<unsigned char>(input[0]) % 64);
        const std::string_view bytes = input.substr(0, piece);
        lines += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        core.feed(bytes);
        input.remove_prefix(piece);
        for (squid_helper::check_request_t& request : core.take_requests())
            in_flight.push_back(std::move(request));
        const std::uint8_t event = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]);
        if (event % 5 == 0) {
            core.connection_lost("lost");
            in_flight.clear();
        } else if (!in_flight.empty()) {
            // Answers in another order than the requests, and one of them twice.
            const std::size_t at = event % in_flight.size();
            require(core.on_answer(answer_to(in_flight[at].serial, event)));
            require(!core.on_answer(answer_to(in_flight[at].serial, event)));
            in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(at));
        }
        collect();
    }
    const bool partial_line = size > 1 && data[size - 1] != '\n';
    core.end_of_input();
    if (partial_line)
        ++lines;
    // The daemon goes away for good: everything still pending is answered.
    for (int i = 0; i < squid_helper::helper_core_t::max_attempts + 1; ++i) {
        core.take_requests();
        core.connection_lost("gone");
    }
    core.fail_waiting("gone");
    collect();
    require(core.finished());
    require(answers == lines);
    return 0;
}

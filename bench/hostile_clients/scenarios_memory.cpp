// Requests whose size or shape costs memory or time: one long '&' URL, many
// parameters, many addresses, and a flood of address entries whose connection
// then idles.
#include <cstdio>
#include <thread>

#include "bench/hostile_clients/scenario.h"
#include "proto/urlcheck_client_ipc.pb.h"

namespace hostile {

namespace {

using namespace std::literals;

constexpr std::size_t mib = std::size_t{1} << 20;

void append_varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// A CHECK_URL_REQUEST whose address list holds `count` entries of one short
// address, encoded here field by field: as a message object it would cost
// this process what it costs the daemon.
std::string address_flood_frame(std::size_t count, const std::string& address)
{
    const std::string url = "http://hostile.example/";
    std::string message;
    message += '\x08'; // tag = CHECK_URL_REQUEST
    message += '\x01';
    message += '\x10'; // serial = 1
    message += '\x01';
    message += '\x1a'; // raw_url
    append_varint(message, url.size());
    message += url;
    message += '\x2a'; // addresses: nv.IPAddressList
    // ip { address: ADDRESS }, for addresses of less than 126 bytes.
    std::string entry = "\x0a"s + static_cast<char>(address.size() + 2) + '\x0a' + static_cast<char>(address.size());
    entry += address;
    append_varint(message, count * entry.size());
    message.reserve(message.size() + count * entry.size());
    for (std::size_t i = 0; i < count; ++i)
        message += entry;
    return nv::test::frame_bytes(message);
}

std::string ipv6_address(std::size_t i)
{
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:1::%zx:%zx", i >> 16, i & 0xffff);
    return text;
}

outcome_t ampersand_url(context_t& context)
{
    const std::string url = "http://amp.example/?";
    const std::string frame = url_frame(1, url + std::string(16 * mib - url.size(), '&'));
    asked_t asked = ask(context, frame);
    context.settle();
    return {asked.time, "URL of 16 MiB" + (asked.note.empty() ? "" : "; " + asked.note)};
}

outcome_t many_parameters(context_t& context)
{
    std::string url = "http://hostile.example/params?";
    for (int i = 0; i < 200'000; ++i)
        url += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
    char note[64];
    std::snprintf(note, sizeof note, "URL of %.1f MiB", static_cast<double>(url.size()) / mib);
    asked_t asked = ask(context, url_frame(1, url));
    context.settle();
    return {asked.time, note + (asked.note.empty() ? "" : "; " + asked.note)};
}

outcome_t many_addresses(context_t& context)
{
    uc::ClientMessage request;
    request.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    request.set_serial(1);
    request.set_raw_url("http://hostile.example/");
    for (std::size_t i = 0; i < 100'000; ++i)
        request.mutable_addresses()->add_ip()->set_address(ipv6_address(i));
    const std::string frame = nv::test::frame_bytes(request.SerializeAsString());
    char note[64];
    std::snprintf(note, sizeof note, "frame of %.1f MiB", static_cast<double>(frame.size()) / mib);
    asked_t asked = ask(context, frame);
    context.settle();
    return {asked.time, note + (asked.note.empty() ? "" : "; " + asked.note)};
}

outcome_t scoped_addresses(context_t& context)
{
    const std::string frame = address_flood_frame(1'000'000, "::1%lo");
    asked_t asked = ask(context, frame);
    context.settle();
    char note[64];
    std::snprintf(note, sizeof note, "frame of %.1f MiB", static_cast<double>(frame.size()) / mib);
    return {asked.time, note + (asked.note.empty() ? "" : "; " + asked.note)};
}

outcome_t address_flood_then_idle(context_t& context)
{
    const std::string frame = address_flood_frame(10'000'000, "::");
    const asked_t asked = ask(context, frame);
    const std::string& note = asked.note;
    outcome_t outcome{asked.time, ""};
    // The connection stays open and idles; what the daemon holds for it shows
    // in the memory held at the end.
    const auto idle_until = clock_type::now() + 5s;
    while (!context.stop() && clock_type::now() < idle_until)
        std::this_thread::sleep_for(20ms);
    context.settle();
    char text[96];
    std::snprintf(text, sizeof text, "frame of %.1f MiB, then 5 s idle%s", static_cast<double>(frame.size()) / mib,
                  note.empty() ? "" : "; ");
    outcome.note = text + note;
    return outcome;
}

} // namespace

const char* hostile_database_source()
{
    return "# Reached by the parameter and address scenarios of the hostile-client benchmark.\n"
           "name malware\n"
           "params hostile.example/params q=hostile\n"
           "ipv6 2001:db8:ffff::/48\n";
}

asked_t ask(context_t& context, const std::string& frame)
{
    asked_t asked;
    asked.connection = connect_to(context.daemon.socket_path(), context.stop);
    const auto start = clock_type::now();
    std::string buffer;
    std::optional<std::string> answer;
    if (asked.connection && send_all(asked.connection->get(), frame, context.stop) == io_t::done)
        answer = read_frame(asked.connection->get(), buffer, context.stop);
    if (!answer) {
        asked.time = context.missing(start);
        return asked;
    }
    asked.time = duration_text(clock_type::now() - start);
    uc::ServerMessage message;
    if (!message.ParseFromString(*answer))
        asked.note = "an answer that does not parse";
    else if (message.url_result().error() != nv::EC_OK)
        asked.note = "answered " + nv::ErrorCode_Name(message.url_result().error());
    return asked;
}

std::vector<scenario_t> memory_scenarios()
{
    return {
        {"ampersands", "one 16 MiB '&' URL", 60s, prober_mode_t::same_user, nullptr, ampersand_url},
        {"parameters", "200,000 parameters (host/path with parameter conditions)", 60s, prober_mode_t::same_user,
         nullptr, many_parameters},
        {"addresses", "100,000 IPv6 addresses (database with an IPv6 network)", 120s, prober_mode_t::same_user, nullptr,
         many_addresses},
        {"scoped-addresses", "1 million addresses with a scope (::1%lo)", 60s, prober_mode_t::same_user, nullptr,
         scoped_addresses},
        {"address-flood", "10 million address entries, then an idle connection", 90s, prober_mode_t::same_user, nullptr,
         address_flood_then_idle},
    };
}

} // namespace hostile

/*
 * Builds topic strings by joining a prefix, a station id and, for readings, a device id with
 * slashes. The device id passes through escape_topic_level, which copies valid UTF-8 and hands the
 * bytes it must replace to append_escaped.
 */
#include "forward/topic.hpp"

#include "core/utf8.hpp"

namespace nh3::forward {

namespace {

void append_escaped(std::string& out, unsigned char c) {
    constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

}  // namespace

std::string escape_topic_level(std::string_view id) {
    std::string out;
    // Each escape adds two bytes, so the spare 8 cover four of them before the string must grow.
    out.reserve(id.size() + 8);
    while (!id.empty()) {
        unsigned char c = static_cast<unsigned char>(id.front());
        if (c == '%' || c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7F) {
            append_escaped(out, c);
            id.remove_prefix(1);
            continue;
        }
        std::size_t n = core::utf8_sequence(id);
        // Escaped one byte at a time: a stray 0xFF becomes "%FF", and the next byte is judged
        // afresh.
        if (n == 0) {
            append_escaped(out, c);
            id.remove_prefix(1);
            continue;
        }
        out.append(id.substr(0, n));
        id.remove_prefix(n);
    }
    return out;
}

std::string reading_topic(std::string_view prefix, std::string_view station_id, std::string_view device_id) {
    std::string t(prefix);
    t += '/';
    t += station_id;
    t += '/';
    t += escape_topic_level(device_id);
    t += "/reading";
    return t;
}

std::string status_topic(std::string_view prefix, std::string_view station_id) {
    std::string t(prefix);
    t += '/';
    t += station_id;
    t += "/status";
    return t;
}

}  // namespace nh3::forward

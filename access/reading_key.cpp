/*
 * Turns a row into a 64-bit key and keeps a compact mark of which rows have been received. Field
 * texts are packed into one byte string and hashed; a table that carries no keys has its values
 * written back to text first. The mark pairs the latest PC time with the sorted keys seen at that
 * time, so earlier rows are decided by time alone. It can be written as a line of text and read
 * back strictly, and both directions must agree on the format.
 */
#include "access/reading_key.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "access/csv_text.hpp"
#include "access/live_reader.hpp"
#include "core/number_text.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nh3::access {

namespace {

// The text a numeric value of a table writes as: an integer in decimal, a real in its shortest
// form, a missing value empty.
std::string number_field(const Column& c, std::size_t r) {
    std::string out;
    if (c.kind == Kind::Integer) {
        core::append_integer_text(out, c.integer[r]);
    } else if (c.kind == Kind::Real) {
        // NaN is how a real column holds a missing value; it leaves the text empty, the same as a
        // column the table lacks.
        if (!std::isnan(c.real[r])) core::append_real_text(out, c.real[r]);
    } else if (c.kind == Kind::Text && c.valid[r]) {
        out = c.text[r];
    }
    return out;
}

constexpr char HEX[] = "0123456789abcdef";

// memcpy of a field's few bytes, as two loads that may overlap: a call to memcpy for each field
// of each row costs more than the copy itself.
inline void copy_text(char* to, const char* from, std::size_t n) {
    // For 11 bytes the loads cover bytes 0-7 and 3-10; both are read before either is written, and
    // nothing past `n` is touched.
    if (n >= 8 && n <= 16) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a = 0, b = 0;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
        // First, middle and last byte cover all three lengths: 3 gives 0, 1, 2; 2 gives 0, 1, 1; 1
        // gives 0 three times.
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    } else if (n > 16) {
        std::memcpy(to, from, n);
    }
}

}  // namespace

std::uint64_t reading_key(const ReadingTexts& texts) {
    // Each text with its length before it, so that no two lists of texts give the same bytes.
    std::size_t total = 0;
    // This sum must match what is written below byte for byte, since it sizes the buffer and is
    // the length hashed: 4 length bytes per text, plus one marker byte before the PC time.
    for (std::string_view f : texts.fields) total += 4 + f.size();
    if (!texts.has_device_time) total += 5 + texts.pc_time.size();
    // The usual row's texts are laid out on the stack (this runs for every row read).
    char local[256];
    thread_local std::string large;
    char* out = local;
    if (total > sizeof local) {
        large.resize(total);
        out = large.data();
    }
    char* at = out;
    auto put_sized = [&](std::string_view text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        // The length goes out low byte first by shifts, so the key does not depend on the
        // machine's byte order.
        at[0] = static_cast<char>(n & 0xff);
        at[1] = static_cast<char>((n >> 8) & 0xff);
        at[2] = static_cast<char>((n >> 16) & 0xff);
        at[3] = static_cast<char>(n >> 24);
        copy_text(at + 4, text.data(), n);
        at += 4 + n;
    };
    for (std::string_view f : texts.fields) put_sized(f);
    // With a device time the PC time stays out of the key, so a reading sent again later gets the
    // same key.
    if (!texts.has_device_time) {
        *at++ = '\x01';
        put_sized(texts.pc_time);
    }
    return XXH3_64bits(out, total);
}

std::vector<std::uint64_t> row_reading_keys(const Table& table) {
    if (table.reading_keys.size() == table.rows) return table.reading_keys;
    std::array<const Column*, 8> cols{};
    for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = table.find(core::NUMBER_COLUMNS[i]);
    const Column* pc = table.find("t_pc");
    std::vector<std::uint64_t> keys(table.rows);
    // The views in `texts` point into these strings and into `pc_text`, so both must stay
    // unchanged until reading_key returns.
    std::array<std::string, 8> fields;
    for (std::size_t r = 0; r < table.rows; ++r) {
        ReadingTexts texts;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            fields[i] = cols[i] != nullptr ? number_field(*cols[i], r) : std::string();
            texts.fields[i] = fields[i];
        }
        texts.has_device_time = cols[0] != nullptr && !cols[0]->missing(r) && !std::isnan(cols[0]->as_double(r));
        std::string pc_text;
        if (pc != nullptr && pc->kind == Kind::DateTime && pc->valid[r]) {
            pc_text = pc_time_text(pc->integer[r]);
            // pc_time_text puts a space between date and time; the key is taken over the form with
            // 'T', and one differing byte would give another key.
            std::replace(pc_text.begin(), pc_text.end(), ' ', 'T');
        } else if (pc != nullptr && pc->kind == Kind::Text && pc->valid[r]) {
            pc_text = pc->text[r];
        }
        texts.pc_time = pc_text;
        keys[r] = reading_key(texts);
    }
    return keys;
}

bool ReceivedUpTo::covers(DateTime row_pc_time, std::uint64_t key) const {
    // Keys matter only at exactly the mark's PC time; the binary search relies on `keys` being
    // sorted.
    if (row_pc_time != pc_time) return row_pc_time < pc_time;
    return std::binary_search(keys.begin(), keys.end(), key);
}

void ReceivedUpTo::add(DateTime row_pc_time, std::uint64_t key) {
    if (row_pc_time < pc_time) return;
    if (row_pc_time > pc_time) {
        // The old keys can go: their rows now lie before `pc_time` and are covered by time alone.
        pc_time = row_pc_time;
        keys.clear();
    }
    // Inserting in place keeps the order without repeats: 7 added to {5, 9} gives {5, 7, 9}, and 9
    // added again changes nothing.
    auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) keys.insert(at, key);
}

std::string received_text(const ReceivedUpTo& mark) {
    std::string text = pc_time_text(mark.pc_time);
    text += '#';
    for (std::size_t i = 0; i < mark.keys.size(); ++i) {
        if (i > 0) text += ',';
        // Leading zeros are kept, so 0x2a becomes 000000000000002a; the parser accepts only 16
        // digits per key.
        for (int shift = 60; shift >= 0; shift -= 4) text += HEX[(mark.keys[i] >> shift) & 0xf];
    }
    return text;
}

std::optional<ReceivedUpTo> parse_received_text(std::string_view text) {
    // The PC time as pc_time_text writes it: to the second, or with 1 to 6 digits of a fraction.
    std::size_t hash = text.find('#');
    // The '#' sits at 19 without a fraction and at 21 to 26 with one; 20 would be a dot with no
    // digit after it.
    if (hash == std::string_view::npos || hash < 19 || hash == 20 || hash > 26) return std::nullopt;
    std::string iso(text.substr(0, 19));
    if (iso[10] != ' ') return std::nullopt;
    iso[10] = 'T';
    std::optional<DateTime> pc = parse_pc_time_iso(iso);
    if (!pc) return std::nullopt;
    if (hash > 19) {
        if (text[19] != '.') return std::nullopt;
        std::int64_t fraction = 0;
        for (std::size_t i = 20; i < 26; ++i) {
            // Short fractions are padded to microseconds: ".25" reads as 250000.
            char ch = i < hash ? text[i] : '0';
            if (ch < '0' || ch > '9') return std::nullopt;
            fraction = fraction * 10 + (ch - '0');
        }
        *pc += fraction;
    }
    ReceivedUpTo mark;
    mark.pc_time = *pc;
    std::string_view list = text.substr(hash + 1);
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (item.size() != 16) return std::nullopt;
        std::uint64_t key = 0;
        for (char ch : item) {
            // The search stops at 16 so that the array's closing null does not pass as a digit;
            // upper-case digits are refused too.
            const char* at = std::find(HEX, HEX + 16, ch);
            if (at == HEX + 16) return std::nullopt;
            key = (key << 4) | static_cast<std::uint64_t>(at - HEX);
        }
        mark.keys.push_back(key);
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
        if (list.empty()) return std::nullopt;  // a comma at the end
    }
    // The text may list keys in any order or twice, while `covers` and `add` need them sorted and
    // unique.
    std::sort(mark.keys.begin(), mark.keys.end());
    mark.keys.erase(std::unique(mark.keys.begin(), mark.keys.end()), mark.keys.end());
    return mark;
}

}  // namespace nh3::access

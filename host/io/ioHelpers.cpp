/*
 * Free functions with no shared state, for building messages and probing byte order. Escaping
 * walks the text one UTF-8 sequence at a time, asking a strict decoder for each length and
 * treating a length of 0 as a raw byte to escape.
 */
#include "ioHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

namespace saahost::io {

bool machineIsBigEndian() {
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

std::string inQuotes(const std::string &s) { return "\"" + s + "\""; }

namespace {

// The length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: a smaller code is an overlong form, so C0 80 decodes to 0, below 0x80,
    // and is refused.
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && at < limit) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::size_t length = utf8Length(text, at);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (length == 0 || c < 0x20 || c == 0x7F) {
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            // A malformed sequence has length 0; stepping one byte keeps the loop moving and lets
            // decoding resume at the next byte.
            length = 1;
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            const unsigned char code = static_cast<unsigned char>(text[at + 1]);  // U+0080 to U+009F
            out += {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 15]};
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    // `limit` is tested where a character starts, so one that starts below it is kept whole; text
    // of exactly `limit` bytes gets no suffix.
    if (at < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // One row serves the whole table: row[j] still holds the value for the previous i, row[j -
        // 1] is already the new one, and `diagonal` saves the old row[j - 1].
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace saahost::io

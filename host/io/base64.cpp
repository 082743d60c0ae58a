/*
 * Turns bytes into padded base64 text and back, three bytes to four characters, with a 24-bit
 * chunk in a uint32_t as the go-between in both directions.
 */
#include "base64.h"

namespace saahost::io {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string encodeBase64(const std::vector<uint8_t> &bytes) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t chunk = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
    std::vector<uint8_t> out;
    uint32_t chunk = 0;
    int digits = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = digitValue(c);
        if (v < 0 || padding > 0) return std::nullopt;  // data after padding
        chunk = (chunk << 6) | uint32_t(v);
        if (++digits == 4) {
            out.push_back(uint8_t(chunk >> 16));
            out.push_back(uint8_t(chunk >> 8));
            out.push_back(uint8_t(chunk));
            chunk = 0;
            digits = 0;
        }
    }
    // A lone digit carries 6 bits, too few for a byte. Padding must fill the last group exactly,
    // so "TQ==" passes while "TQ" and "TWFu=" are refused; empty text gives an empty vector.
    if (digits == 1 || padding > 2 || (digits == 0 && padding > 0) || (digits > 0 && digits + padding != 4))
        return std::nullopt;
    // Two digits hold 12 bits, of which the upper 8 are the byte; three hold 18, so shifts of 10
    // and 2 pick out two bytes.
    if (digits == 2) out.push_back(uint8_t(chunk >> 4));
    if (digits == 3) {
        out.push_back(uint8_t(chunk >> 10));
        out.push_back(uint8_t(chunk >> 2));
    }
    return out;
}

}  // namespace saahost::io

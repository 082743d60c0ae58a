/*
 * Maps places in a JSON text to line and column by scanning the raw characters, without building a
 * document tree. The constructor indexes the line starts once; after that the const methods only
 * read the text and that index. A pointer is split into tokens, each token moves an offset one
 * level deeper, and the final offset is turned into a position. The skipping functions carry the
 * scans over strings and nested values and return at most the text's size, so callers check that
 * bound before reading.
 */
#include "jsonText.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace saahost::io {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a code point of at most 0x10FFFF, which is also the largest value a surrogate pair gives
// in readKey. For example 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void appendUtf8(std::string &out, unsigned codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Splits an RFC 6901 pointer into its unescaped reference tokens.
std::vector<std::string> pointerTokens(std::string_view pointer) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < pointer.size() && pointer[pos] == '/') {
        std::size_t end = pointer.find('/', pos + 1);
        if (end == std::string_view::npos) end = pointer.size();
        std::string token;
        for (std::size_t i = pos + 1; i < end; ++i) {
            // Both escapes are undone in a single pass, so an unescaped character is not read
            // again: "~01" gives "~1", not "/". An empty pointer gives no tokens and "/" gives one
            // empty token.
            if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
                token += pointer[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += pointer[i];
            }
        }
        tokens.push_back(std::move(token));
        pos = end;
    }
    return tokens;
}

}  // namespace

JsonText::JsonText(std::string text) : text_(std::move(text)) {
    lineStarts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '\n') lineStarts_.push_back(i + 1);
}

TextPosition JsonText::positionOf(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    auto next = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(next - lineStarts_.begin());
    std::size_t start = lineStarts_[line - 1];
    // Columns count characters, not bytes: skip UTF-8 continuation bytes.
    int column = 1;
    for (std::size_t i = start; i < offset; ++i)
        if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    return {static_cast<int>(line), column};
}

std::size_t JsonText::skipSpace(std::size_t pos) const {
    while (pos < text_.size() && isSpace(text_[pos])) ++pos;
    return pos;
}

// `pos` must be on the opening quote; the result is just past the closing one. A backslash takes
// the next character with it, so an escaped quote does not end the string. That step can overshoot
// an unterminated text, hence the final clamp.
std::size_t JsonText::skipString(std::size_t pos) const {
    ++pos;  // opening quote
    while (pos < text_.size() && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
    return std::min(pos + 1, text_.size());
}

std::size_t JsonText::skipValue(std::size_t pos) const {
    if (pos >= text_.size()) return pos;
    char c = text_[pos];
    if (c == '"') return skipString(pos);
    if (c == '{' || c == '[') {
        // Iterative, so that deep nesting cannot exhaust the stack.
        std::size_t depth = 0;
        // The first character is the opening bracket, so depth is 1 before any decrement. Strings
        // are skipped whole because brackets inside them must not count.
        while (pos < text_.size()) {
            char d = text_[pos];
            if (d == '"') {
                pos = skipString(pos);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0) return pos + 1;
            }
            ++pos;
        }
        return pos;
    }
    while (pos < text_.size() && !isSpace(text_[pos]) && text_[pos] != ',' && text_[pos] != '}' &&
           text_[pos] != ']')
        ++pos;
    return pos;
}

// Enters with `pos` on the opening quote and leaves it past the closing one, or at the end of the
// text. The key is decoded so that it can be compared with a pointer token, whichever escapes the
// file used.
std::string JsonText::readKey(std::size_t &pos) const {
    std::string key;
    ++pos;  // opening quote
    auto hex4 = [&](std::size_t at, unsigned &value) {
        if (at + 4 > text_.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            char h = text_[i];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') value |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= unsigned(h - 'A' + 10);
            else return false;
        }
        return true;
    };
    while (pos < text_.size() && text_[pos] != '"') {
        char c = text_[pos++];
        if (c != '\\' || pos >= text_.size()) {
            key += c;
            continue;
        }
        char e = text_[pos++];
        switch (e) {
        case 'b': key += '\b'; break;
        case 'f': key += '\f'; break;
        case 'n': key += '\n'; break;
        case 'r': key += '\r'; break;
        case 't': key += '\t'; break;
        case 'u': {
            unsigned cp = 0;
            // On failure `pos` stays just after the "u", so the characters that follow are read as
            // ordinary ones.
            if (!hex4(pos, cp)) break;
            pos += 4;
            unsigned low = 0;
            if (cp >= 0xD800 && cp < 0xDC00 && pos + 1 < text_.size() && text_[pos] == '\\' &&
                text_[pos + 1] == 'u' && hex4(pos + 2, low) && low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                pos += 6;
            }
            appendUtf8(key, cp);
            break;
        }
        default: key += e; break;  // \" \\ \/
        }
    }
    if (pos < text_.size()) ++pos;  // closing quote
    return key;
}

TextPosition JsonText::locate(std::string_view pointer) const { return positionOf(offsetOf(pointer)); }

TextPosition JsonText::locateKey(std::string_view pointer) const {
    std::size_t value = offsetOf(pointer);
    // Walks back from the value over the colon to the key's closing quote. The root and array
    // elements have no colon before them, so they fall back to the value's own position.
    std::size_t pos = value;
    while (pos > 0 && isSpace(text_[pos - 1])) --pos;
    if (pos == 0 || text_[pos - 1] != ':') return positionOf(value);
    --pos;
    while (pos > 0 && isSpace(text_[pos - 1])) --pos;
    if (pos == 0 || text_[pos - 1] != '"') return positionOf(value);
    return positionOf(tokenStart(pos - 1));
}

// When a token cannot be resolved, the result is the innermost value reached so far, so a message
// still points near the problem. In {"a":[1,2]}, "/a/1" gives offset 8, while "/a/5" stops at the
// array, offset 5.
std::size_t JsonText::offsetOf(std::string_view pointer) const {
    std::size_t pos = skipSpace(0);
    for (const std::string &token : pointerTokens(pointer)) {
        if (pos >= text_.size()) break;
        std::size_t found = std::string::npos;
        if (text_[pos] == '{') {
            std::size_t p = skipSpace(pos + 1);
            while (p < text_.size() && text_[p] == '"') {
                std::string key = readKey(p);
                p = skipSpace(p);
                if (p < text_.size() && text_[p] == ':') p = skipSpace(p + 1);
                // Duplicate keys: nlohmann keeps the last one, and so do we.
                if (key == token) found = p;
                p = skipSpace(skipValue(p));
                if (p < text_.size() && text_[p] == ',') p = skipSpace(p + 1);
            }
        } else if (text_[pos] == '[') {
            std::size_t index = 0;
            // Fewer than ten digits keeps std::stoul within range, so it cannot throw; any other
            // token matches no element.
            bool numeric = !token.empty() && token.size() < 10 &&
                           std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
            std::size_t wanted = numeric ? std::stoul(token) : std::string::npos;
            std::size_t p = skipSpace(pos + 1);
            while (numeric && p < text_.size() && text_[p] != ']') {
                if (index == wanted) {
                    found = p;
                    break;
                }
                p = skipSpace(skipValue(p));
                if (p < text_.size() && text_[p] == ',') p = skipSpace(p + 1);
                ++index;
            }
        }
        if (found == std::string::npos) break;
        pos = found;
    }
    return pos;
}

// A flat scan with a counter, so the depth of the text costs no stack. `offset` is set only on
// success, to the first bracket beyond the limit: with limit 2, "[[[" gives 2.
bool JsonText::nestedDeeperThan(std::size_t limit, std::size_t &offset) const {
    std::size_t depth = 0;
    for (std::size_t pos = 0; pos < text_.size();) {
        char c = text_[pos];
        if (c == '"') {
            pos = skipString(pos);
            continue;
        }
        if ((c == '{' || c == '[') && ++depth > limit) {
            offset = pos;
            return true;
        }
        // The test for 0 keeps a stray closing bracket from wrapping the unsigned counter.
        if ((c == '}' || c == ']') && depth > 0) --depth;
        ++pos;
    }
    return false;
}

bool JsonText::findNonFiniteNumber(std::size_t &offset, std::string &token) const {
    for (std::size_t pos = 0; pos < text_.size();) {
        char c = text_[pos];
        if (c == '"') {
            pos = skipString(pos);
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            ++pos;
            continue;
        }
        std::size_t end = skipValue(pos);
        std::string number = text_.substr(pos, end - pos);
        // strtod returns infinity for a number too large for a double, such as 1e999. One too
        // small comes back as zero or nearly so, which is finite and passes.
        if (!std::isfinite(std::strtod(number.c_str(), nullptr))) {
            offset = pos;
            token = std::move(number);
            return true;
        }
        pos = end;
    }
    return false;
}

// Expects the closing quote of a string and searches backwards for its opening one; an offset on
// any other character is returned unchanged.
std::size_t JsonText::tokenStart(std::size_t offset) const {
    if (offset >= text_.size() || text_[offset] != '"' || offset == 0) return offset;
    for (std::size_t pos = offset; pos-- > 0;) {
        if (text_[pos] != '"') continue;
        std::size_t backslashes = 0;
        while (pos > backslashes && text_[pos - 1 - backslashes] == '\\') ++backslashes;
        // An odd run of backslashes means the quote is escaped and belongs to the string. In
        // "a\"b" the inner quote has one before it and is passed over; the first quote has none
        // and is the start.
        if (backslashes % 2 == 0) return pos;
    }
    return offset;
}

}  // namespace saahost::io

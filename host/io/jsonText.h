// Positions inside a JSON text, for messages that point at the offending value.
//
// The scene reader works on nlohmann::json values, which keep no positions.
// Rather than carry a position with every value, positions are found only when
// a message needs one: the text is walked again along the value's JSON pointer.
// Messages are rare, so this costs nothing on the normal path and no memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace saahost::io {

// 1-based line and column; 0 when unknown.
struct TextPosition {
    int line = 0;
    int column = 0;
};

class JsonText {
public:
    explicit JsonText(std::string text);

    const std::string &text() const { return text_; }
    // Line and column of a byte offset (clamped to the text).
    TextPosition positionOf(std::size_t offset) const;
    // Position of the first character of the value at an RFC 6901 pointer
    // ("/models/2/name"); for a pointer that goes past the text's values, the
    // position of the deepest value that exists on its way.
    TextPosition locate(std::string_view pointer) const;
    // Position of the key of the member at a pointer ("/models/2/name": the
    // key "name"); the value's position when the pointer names no member.
    TextPosition locateKey(std::string_view pointer) const;
    // The offset of the first bracket that opens a level deeper than
    // `limit`, if any: absurdly nested input is refused before parsing it.
    bool nestedDeeperThan(std::size_t limit, std::size_t &offset) const;
    // The start of the token that ends at `offset` (a string literal's
    // opening quote); `offset` itself for any other token.
    std::size_t tokenStart(std::size_t offset) const;
    // The first number outside strings that is too large for a double
    // (1e400), with its text; false when there is none.
    bool findNonFiniteNumber(std::size_t &offset, std::string &token) const;

private:
    std::size_t offsetOf(std::string_view pointer) const;
    std::size_t skipSpace(std::size_t pos) const;
    std::size_t skipString(std::size_t pos) const;  // pos at the opening quote
    std::size_t skipValue(std::size_t pos) const;   // pos at the value's first char
    std::string readKey(std::size_t &pos) const;    // decodes the key's escapes

    std::string text_;
    std::vector<std::size_t> lineStarts_;
};

}  // namespace saahost::io

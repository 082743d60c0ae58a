// Small helpers the scene-file reader, builder and writer share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace saahost::io {

// True on a machine that stores the most significant byte first: user-data
// records are written with the byte order of the machine that made them.
bool machineIsBigEndian();

// "name" with its double quotes, for messages.
std::string inQuotes(const std::string &s);

// Text from a file, safe to print inside a message: control characters
// (C0, DEL, C1) and bytes that are not UTF-8 are escaped (\n, \x1b, \u009b),
// so that no file can end a message's line or send a terminal its escape
// sequences; beyond `limit` bytes the text is cut, with its length said:
// `data:application/octet-stream;base64,AAAA... (4096 bytes)`.
std::string printable(std::string_view text, std::size_t limit = 60);

// Case-insensitive Levenshtein distance, for "did you mean" suggestions.
std::size_t editDistance(const std::string &a, const std::string &b);

}  // namespace saahost::io

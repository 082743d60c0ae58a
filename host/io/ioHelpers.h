// Small helpers the scene-file reader, builder and writer share.
#pragma once

#include <cstddef>
#include <string>

namespace saahost::io {

// True on a machine that stores the most significant byte first: user-data
// records are written with the byte order of the machine that made them.
bool machineIsBigEndian();

// "name" with its double quotes, for messages.
std::string inQuotes(const std::string &s);

// Case-insensitive Levenshtein distance, for "did you mean" suggestions.
std::size_t editDistance(const std::string &a, const std::string &b);

}  // namespace saahost::io

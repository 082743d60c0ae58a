// Base64 (RFC 4648, with padding) for the binary records kept in scene files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saahost::io {

std::string encodeBase64(const std::vector<uint8_t> &bytes);
// Empty optional when the text is not valid base64 (spaces and line breaks
// are ignored).
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace saahost::io

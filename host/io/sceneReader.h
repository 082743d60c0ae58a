// Reading scene files: JSON text in, a checked SceneDesc out.
//
// Errors stop the reading at the first one and are reported as
// "file:line:column: error: what was expected". Keys the reader does not know
// are warnings, so that a misspelt key never passes silently; keys that begin
// with an underscore are comments and are ignored.
#pragma once

#include "fileError.h"
#include "jsonText.h"
#include "sceneDescription.h"

#include <string>
#include <string_view>
#include <vector>

namespace saahost::io {

inline constexpr const char *kSceneFormat = "plovenstrand-scene";
inline constexpr int kSceneVersion = 1;

// Bounds on the numbers of a scene file, so that nothing the host or the
// effect computes from them overflows. Every measure (coordinate, scaling,
// rotation in degrees, knot, key value, custom value) is at most
// kMaxMagnitude in magnitude: a scaled vertex, its squared distance and the
// products of a few such matrices stay far inside single precision. Weights
// and frames per second lie from their minimum to kMaxMagnitude (a tiny
// weight underflows the curve's rational sums, a tiny rate overflows the
// time of a frame); frames of keys lie in the 32-bit frame range.
inline constexpr double kMaxMagnitude = 1e6;
inline constexpr double kMinWeight = 1e-6;
inline constexpr double kMinFramesPerSecond = 1e-6;

class SceneFileError : public FileError {
public:
    explicit SceneFileError(Diagnostic d) : FileError(std::move(d)) {}
    std::vector<Diagnostic> warnings;  // found before the error, in file order of finding
};

// A scene file as read: its text (kept for the positions of later messages),
// what it describes and the warnings met on the way.
struct SceneFile {
    std::string path;       // as given, used in messages
    std::string directory;  // relative paths in the file start here
    JsonText text{""};
    SceneDesc scene;
    std::vector<Diagnostic> warnings;

    // A message about the value at a JSON pointer of this file.
    Diagnostic diagnose(std::string_view pointer, std::string message,
                        Diagnostic::Level level = Diagnostic::Level::Error) const;
    [[noreturn]] void fail(std::string_view pointer, std::string message) const;
};

// Reads and checks a scene file; throws SceneFileError.
SceneFile readSceneFile(const std::string &path);
// The same from text in memory; `path` names it in messages and gives the
// folder that relative paths start from.
SceneFile parseSceneText(std::string text, const std::string &path);

// The first control character of a custom value's text (U+0000 to U+001F,
// U+007F to U+009F, or a bidirectional mark: U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069), -1 when it has none: text values are one line
// of printable text that reads as it is.
int firstControlCharacter(const std::string &text);

// "U+000A": how messages name a character.
std::string characterName(int character);

// "models[2].scaling[1]" for "/models/2/scaling/1": how messages name values.
std::string displayPath(std::string_view pointer);

}  // namespace saahost::io

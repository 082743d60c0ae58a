// How the readers and writers of host/io report a failure: each throws a
// FileError, which names the file, the place in it when one is known (line
// 0: the file as a whole) and what is wrong, and leaves nothing half read
// for the caller to use. Callers that can go on catch it where they decide
// what a failure means for the run (an exit code, a message, a refusal of
// the scene that refers to the file).
//
// Builders that may decline (a skin for a mesh whose motion it cannot say, a
// point cache for a mesh that changes) are not failures: they return the
// reason they decline as std::optional<std::string>, empty when done.
#pragma once

#include "jsonText.h"

#include <stdexcept>
#include <string>

namespace saahost::io {

struct Diagnostic {
    enum class Level { Warning, Error };
    Level level = Level::Error;
    std::string file;
    TextPosition position;  // line 0 when the message concerns the whole file
    std::string message;
    // "file:line:column: error: message" (or "warning:").
    std::string text() const;
};

class FileError : public std::runtime_error {
public:
    explicit FileError(Diagnostic d) : std::runtime_error(d.text()), diagnostic(std::move(d)) {}
    // A failure of the whole file.
    FileError(std::string file, std::string message)
        : FileError(Diagnostic{Diagnostic::Level::Error, std::move(file), {}, std::move(message)}) {}

    const std::string &message() const { return diagnostic.message; }

    Diagnostic diagnostic;
};

}  // namespace saahost::io

/*
 * Formats a diagnostic as one line of text, leaving out line and column when the line is 0.
 */
#include "fileError.h"

#include <sstream>

namespace saahost::io {

std::string Diagnostic::text() const {
    std::ostringstream out;
    out << file;
    if (position.line > 0) out << ':' << position.line << ':' << position.column;
    out << (level == Level::Error ? ": error: " : ": warning: ") << message;
    return out.str();
}

}  // namespace saahost::io

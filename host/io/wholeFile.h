// Writing a file whole or not at all. Every result file of the host (glb,
// OBJ, PC2, report, PNG, saved scene) goes through here: the bytes go to a
// temporary file made beside the target, under a name created exclusively
// (it never takes, nor truncates, a file of the user's), and the temporary
// file is renamed over the target only once every byte is written and the
// file is closed. A failure removes the temporary file and nothing else, so
// a previous file of the same name stays as it was.
//
// A failure throws WriteFailed, a FileError whose message is "cannot write
// PATH: REASON", REASON being the system's ("No space left on device",
// "Permission denied", "File name too long").
#pragma once

#include "fileError.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace saahost::io {

class WriteFailed : public FileError {
public:
    WriteFailed(const std::string &path, std::string why)
        : FileError(path, "cannot write " + path + ": " + why), reason(std::move(why)) {}
    std::string reason;  // the system's words, without the path
};

class WholeFileWriter {
public:
    // Makes the temporary file; throws WriteFailed when it cannot (the
    // folder is missing or not writable, the target is a folder, its name is
    // too long).
    explicit WholeFileWriter(std::string path);
    // Without commit(), the temporary file is removed.
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter &) = delete;
    WholeFileWriter &operator=(const WholeFileWriter &) = delete;

    // Buffered; the first failure is kept and reported by commit().
    void write(const void *data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // printf into the file (the OBJ writer's lines).
    void print(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Writes what is buffered, closes the file and renames it over the
    // target; throws WriteFailed on any failure, the temporary file removed.
    void commit();

    const std::string &path() const { return path_; }

private:
    void flushBuffer();
    [[noreturn]] void fail(int error);

    std::string path_, temporary_;
    int descriptor_ = -1;
    int error_ = 0;  // the first errno of a write, 0 while all went well
    std::string buffer_;
};

// The whole of `contents` as the file at `path`.
void writeWholeFile(const std::string &path, std::string_view contents);

}  // namespace saahost::io

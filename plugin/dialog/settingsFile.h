// A settings file written whole or not at all: the text goes into a new file
// beside the one the user named, which takes its place only once complete.
// A failure removes the new file alone; whatever the path named before (the
// previous settings, a link, anything else) stays as it was.
#pragma once

#include <climits>
#include <cstdio>

namespace plovenstrand {

class SettingsFileWriter {
public:
    SettingsFileWriter() = default;
    ~SettingsFileWriter() { abandon(); }
    SettingsFileWriter(const SettingsFileWriter &) = delete;
    SettingsFileWriter &operator=(const SettingsFileWriter &) = delete;

    // The file to write the settings for `path` into, or null when none can
    // be made there. A path that names something other than a regular file
    // (a folder, a device, a pipe, a link leading nowhere) is refused; a link
    // to a regular file is followed, so that the link stays and its file is
    // replaced.
    std::FILE *open(const char *path);
    // Completes the file and puts it in place of the target, keeping the
    // target's permissions. False, with the new file removed, when any part of
    // it could not be written.
    bool commit();
    // Closes and removes the new file, if any.
    void abandon();

private:
    char target_[PATH_MAX] = {};
    char temporary_[PATH_MAX + 32] = {};
    std::FILE *file_ = nullptr;
};

}  // namespace plovenstrand

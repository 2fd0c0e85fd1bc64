// The application's entry into the core: where its files live, the shared Shell state and the
// startup sequence that builds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tess {

// The per-user data directory of the program: $XDG_DATA_HOME/<app id> when XDG_DATA_HOME is set
// to an absolute path, else <home>/.local/share/<app id>. None when no home directory is known.
std::optional<std::filesystem::path> data_directory();

// The directory holding the running executable (resolved through /proc/self/exe); none if it
// cannot be resolved. Shipped resources (the seed folder) lie under it.
std::optional<std::filesystem::path> executable_directory();

// The stamp kept in `stamp_file`: the whole file, with leading and trailing whitespace removed,
// if the file can be read, is valid UTF-8, and what remains is 1 to 16 characters of 0-9 and a-z.
// Anything else (missing, unreadable, upper case, dots, dashes, empty) is none. Logs nothing.
std::optional<std::string> read_stamp_file(const std::filesystem::path& stamp_file);

}  // namespace tess

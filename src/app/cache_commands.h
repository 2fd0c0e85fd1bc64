// The cache commands of the command line (--cache-info, --clean-cache, --verify-cache): each
// prints its short report on standard output and returns the exit status.
#pragma once

#include <filesystem>

namespace tess {

// They take the data directory's lock first and refuse (a message on standard error, status 1) while the
// program or another command holds it.
int cache_info_command(const std::filesystem::path& data_dir,
                       const std::filesystem::path& seed_dir);
int clean_cache_command(const std::filesystem::path& data_dir,
                        const std::filesystem::path& seed_dir);
// Verifies every blob on all cores through the store's own check (Store::check_blob_file: read in
// pieces), which drops damaged ones as a verified read does (with the same Warn line) and leaves
// a blob that cannot be read alone; checks the manifest copies and URL-cache records; status 1
// when anything was damaged or could not be read. Shows progress on standard error only when
// standard output is a terminal.
int verify_cache_command(const std::filesystem::path& data_dir);

}  // namespace tess

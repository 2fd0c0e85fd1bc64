// Staging: every file of a publish written into a temporary directory beside its output first,
// or, into an existing tree, left alone or linked where that tree already has its bytes.
// Internal to tools/publish.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/expected.h"
#include "files.h"
#include "publish.h"

namespace tess::publish {

// A staging directory beside `target`, empty; the name holds the process id so that concurrent
// runs on different outputs never meet.
Expected<std::filesystem::path, std::string> make_staging(const std::filesystem::path& target,
                                                          std::string_view what);

// Removes the staging directories it holds when it goes away (on every path out of publish()).
class StagingCleanup {
 public:
  StagingCleanup() = default;
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup();
  void add(std::filesystem::path dir) { dirs_.push_back(std::move(dir)); }

 private:
  std::vector<std::filesystem::path> dirs_;
};

// Writes files into one staging tree, creating each parent directory once.
class TreeWriter {
 public:
  explicit TreeWriter(std::filesystem::path root) : root_(std::move(root)) {}

  // Writes the new file `rel` below the root; false with the message in *error.
  bool write(const std::string& rel, std::string_view bytes, std::string* error);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::unordered_set<std::string> made_;
};

// Files of the existing tree `out` that a new stamp may share, by content hash: the shards of
// every stamp, and the assets of the stamp that "/version.json" names. Unreadable or unexpected
// documents just contribute nothing.
std::unordered_map<std::string, std::filesystem::path> shareable_files(
    const std::filesystem::path& out);

// Stages the files of one output tree. Into an existing tree, a file already there with the same
// bytes is left alone (counted as unchanged), and a stamped asset or a shard whose bytes an
// earlier stamp has is linked to that file; the rest is written to the staging tree.
class Stager {
 public:
  // `out_dir` is the output tree, `exists` whether it is there already; `staging` its staging
  // directory.
  Stager(std::filesystem::path out_dir, bool exists, std::filesystem::path staging,
         Summary& summary);

  // Stages `bytes` (whose content hash is `hash`) as `rel` of the output; false with the
  // message in *error.
  bool stage(std::string rel, std::string_view bytes, const std::string& hash,
             Staged::Phase phase, std::string* error);

  // What was staged, in the order it was staged.
  std::vector<Staged>& staged() { return staged_; }
  const std::filesystem::path& staging() const { return tree_.root(); }

 private:
  const std::filesystem::path out_dir_;
  const bool exists_;
  TreeWriter tree_;
  Summary& summary_;
  const std::unordered_map<std::string, std::filesystem::path> earlier_;
  std::vector<Staged> staged_;
};

}  // namespace tess::publish

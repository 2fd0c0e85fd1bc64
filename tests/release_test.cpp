// tools/tess-release, run as a game team runs it: bad arguments stop it with one line before
// anything is written, and packaging the same installation twice gives the same bytes. The tool
// is a shell script of Linux: on Windows these tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::command_output;
using test::lines_of;
using test::read_file;
using test::shell_quote;
using test::TempDir;
using test::write_file;

const fs::path kReleaseTool = TESS_RELEASE_TOOL;
const fs::path kKeyDir = TESS_E2E_UPDATE_KEY_DIR;

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome release(const std::vector<std::string>& args, const fs::path& err_file) {
  std::string command = shell_quote(kReleaseTool.string());
  for (const auto& a : args) command += " " + shell_quote(a);
  const int rc =
      std::system((command + " </dev/null >/dev/null 2>" + shell_quote(err_file.string())).c_str());
  return {test::exit_status_of(rc).value_or(-1), read_file(err_file)};
}

class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "tools/tess-release is a shell script for Linux";
#endif
    write_file(install_ / "tess-desktop", "program");
    write_file(install_ / "seed" / "seed.json", "{}");
    write_file(seed_ / "seed.json", "{}");
  }
  // The arguments of a good build from source, with `option` given `value` instead.
  std::vector<std::string> from_source(const std::string& option, const std::string& value) {
    std::vector<std::string> args = {"--version",    "0.2.0",
                                     "--origin",     "https://play.example.org",
                                     "--app-id",     "org.example.tessary",
                                     "--public-key", (kKeyDir / "e2e.pub").string(),
                                     "--secret-key", (kKeyDir / "e2e.key").string(),
                                     "--base-url",   "https://play.example.org/desktop",
                                     "--out",        out().string(),
                                     "--seed",       seed_.string()};
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == option) args[i + 1] = value;
    }
    return args;
  }
  fs::path out() const { return dir_.path() / "out"; }

  TempDir dir_;
  fs::path install_ = dir_.path() / "installation";
  fs::path seed_ = dir_.path() / "seed";
};

TEST_F(ReleaseToolTest, BadInputStopsWithOneLineBeforeWritingAnything) {
  struct Case {
    std::string option, value, says;
  };
  const Case cases[] = {
      {"--version", "1.2.x", "version must be dotted decimal numbers"},
      {"--version", "v1.2", "version must be dotted decimal numbers"},
      {"--version", "", "missing --version"},
      {"--app-id", "", "missing --app-id"},
      {"--secret-key", (dir_.path() / "missing.key").string(), "cannot read the secret key"},
      {"--public-key", (dir_.path() / "missing.pub").string(), "cannot read the public key"},
      {"--public-key", (kKeyDir / "e2e.key").string(), "not a minisign public key"},
      {"--origin", "https://play.example.org/", "origin must be"},
      {"--origin", "https://play.example.org/game", "origin must be"},
      {"--origin", "play.example.org", "origin must be"},
      {"--app-id", "tessary", "application identifier must be"},
      {"--app-id", "org.example/../x", "application identifier must be"},
      {"--seed", (dir_.path() / "no-seed").string(), "cannot read the seed folder"},
      {"--base-url", "ftp://example.org", "base URL must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    auto outcome = release(from_source(c.option, c.value), dir_.path() / "err.txt");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
    EXPECT_FALSE(fs::exists(out())) << "written before the input was checked";
  }
}

TEST_F(ReleaseToolTest, SameInstallationGivesTheSamePackageBytes) {
  std::vector<std::string> packages;
  for (int round = 0; round < 2; ++round) {
    // Another time, another order of creation: the package must not show either.
    fs::last_write_time(install_ / "tess-desktop",
                        fs::file_time_type::clock::now() - std::chrono::hours(round * 24));
    if (round == 1) {
      fs::remove(install_ / "seed" / "seed.json");
      write_file(install_ / "seed" / "seed.json", "{}");
    }
    const fs::path o = dir_.path() / ("out" + std::to_string(round));
    auto outcome = release({"--install-dir", install_.string(), "--version", "0.2.0",
                            "--secret-key", (kKeyDir / "e2e.key").string(), "--base-url",
                            "https://play.example.org/desktop", "--out", o.string()},
                           dir_.path() / "err.txt");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    packages.push_back(read_file(o / "tessary-0.2.0-linux-x86_64.tar.gz"));
  }
  EXPECT_TRUE(packages[0] == packages[1]) << "two packagings differ";
  auto listing = command_output(
      "tar -tvzf " +
      shell_quote((dir_.path() / "out0" / "tessary-0.2.0-linux-x86_64.tar.gz").string()));
  ASSERT_TRUE(listing);
  for (const auto& line : lines_of(*listing)) {
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find("1970-01-01"), std::string::npos) << line;
  }
}

// Unpacked anywhere, the package never mixes its files with what is already there: everything is
// inside one folder of its own, which lists exactly the files it holds.
TEST_F(ReleaseToolTest, PackageUnpacksIntoOneFolderThatListsItsFiles) {
  write_file(install_ / "share" / "applications" / "org.example.tessary.desktop",
             "[Desktop Entry]");
  fs::create_symlink("tess-desktop", install_ / "tessary");
  auto outcome = release({"--install-dir", install_.string(), "--version", "0.2.0", "--secret-key",
                          (kKeyDir / "e2e.key").string(), "--base-url",
                          "https://play.example.org/desktop", "--out", out().string()},
                         dir_.path() / "err.txt");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(install_ / "tess-desktop.files")) << "the packaged folder was changed";
  const fs::path downloads = dir_.path() / "Downloads";
  write_file(downloads / "taxes-2024.pdf", "taxes");
  write_file(downloads / "tess-desktop", "a file of the player's named like the program");
  auto unpacked = command_output(
      "tar -xzf " + shell_quote((out() / "tessary-0.2.0-linux-x86_64.tar.gz").string()) + " -C " +
      shell_quote(downloads.string()) + " && ls -A " + shell_quote(downloads.string()));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(lines_of(*unpacked),
            (std::vector<std::string>{"taxes-2024.pdf", "tess-desktop", "tess-desktop-0.2.0"}));
  EXPECT_EQ(read_file(downloads / "tess-desktop"), "a file of the player's named like the program");
  const fs::path folder = downloads / "tess-desktop-0.2.0";
  EXPECT_EQ(read_file(folder / "tess-desktop"), "program");
  std::vector<std::string> listed;
  for (const auto& line : lines_of(read_file(folder / "tess-desktop.files"))) {
    if (!line.starts_with("#")) listed.push_back(line);
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"seed/", "seed/seed.json", "share/", "share/applications/",
                                      "share/applications/org.example.tessary.desktop",
                                      "tess-desktop", "tess-desktop.files", "tessary"}));
}

}  // namespace
}  // namespace tess

// tools/tess-release, run as a game team runs it: bad arguments stop it with one line before
// anything is written, packaging the same installation twice gives the same bytes (the Linux
// package and the Windows installer), and one endpoint document serves both platforms. The
// Windows installer itself is run under Wine by installer_test. The tool is a shell script of
// Linux: on Windows these tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Both paths come from macros that the build has to define. The key folder must hold the pair
// `e2e.pub` and `e2e.key` that the tests below hand to the tool.
const fs::path kReleaseTool = TESS_RELEASE_TOOL;
const fs::path kKeyDir = TESS_E2E_UPDATE_KEY_DIR;

// What one run of the tool left behind. `release` fills it by position, and `err` and `out` are
// both strings, so swapping these fields would still compile while every check read the wrong
// stream.
struct Outcome {
  // Stays -1 when the run gave no exit status, so such a run is never taken for success (0) or for
  // a refused argument (2).
  int status = -1;
  std::string err;
  std::string out;
};

// Runs the tool through the shell and waits for it, then reads both streams back from files. The
// shell opens the redirections before it starts the tool, so the folder of `err_file` must already
// exist. Each run truncates the files of the one before, so an outcome holds only its own output.
Outcome release(const std::vector<std::string>& args, const fs::path& err_file) {
  std::string command = shell_quote(kReleaseTool.string());
  // Each argument is quoted by itself, so spaces or characters special to the shell reach the tool
  // as part of one argument.
  for (const auto& a : args) command += " " + shell_quote(a);
  // Derived from the error file, so one parameter is enough: `err.txt` gives `err.txt.out`.
  const fs::path out_file = err_file.string() + ".out";
  // With input from /dev/null, a tool that tried to read an answer would get end of file instead
  // of holding up the test run.
  const int rc = std::system((command + " </dev/null >" + shell_quote(out_file.string()) + " 2>" +
                              shell_quote(err_file.string()))
                                 .c_str());
  return {test::exit_status_of(rc).value_or(-1), read_file(err_file), read_file(out_file)};
}

// Gives each test its own temporary folder with two built installations, one per platform, and a
// seed folder. GoogleTest makes a new fixture object for every test, so a test may change these
// trees without affecting another.
class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Skipping inside SetUp also keeps the test body from running, so no test here needs a check
    // of its own.
    GTEST_SKIP() << "tools/tess-release is a shell script for Linux";
#endif
    // Short texts take the place of real binaries: the tests compare names and bytes, and none of
    // them starts the program.
    write_file(install_ / "tess-desktop", "program");
    write_file(install_ / "seed" / "seed.json", "{}");
    write_file(seed_ / "seed.json", "{}");
    // The tool checks that the program was built with the identifier it is given.
    write_file(windows_ / "tess-desktop.exe", "program of org.example.tessary");
    write_file(windows_ / "WebView2Loader.dll", "loader");
    write_file(windows_ / "seed" / "seed.json", "{}");
  }
  // The arguments of a good build from source, with `option` given `value` instead (or added).
  std::vector<std::string> from_source(const std::string& option, const std::string& value) {
    // Options and values must alternate, because the loop below looks for options at even
    // positions only. `--app-id`, for example, is at 4 and its value at 5.
    std::vector<std::string> args = {"--version",    "0.2.0",
                                     "--origin",     "https://play.example.org",
                                     "--app-id",     "org.example.tessary",
                                     "--public-key", (kKeyDir / "e2e.pub").string(),
                                     "--secret-key", (kKeyDir / "e2e.key").string(),
                                     "--base-url",   "https://play.example.org/desktop",
                                     "--out",        out().string(),
                                     "--seed",       seed_.string()};
    bool given = false;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == option) {
        args[i + 1] = value;
        given = true;
      }
    }
    // An option that is not in the list, such as `--platform`, is added at the end with its value,
    // so the 16 arguments become 18.
    if (!given) args.insert(args.end(), {option, value});
    return args;
  }
  // The fixture never creates this folder. That lets a test take its existence as proof that the
  // tool wrote something.
  fs::path out() const { return dir_.path() / "out"; }
  // Packaging a built installation: the Linux one, or the Windows one into its installer.
  Outcome package(const std::string& platform, const std::string& version, const fs::path& out,
                  std::optional<fs::path> dir = std::nullopt) {
    const bool windows = platform == "windows-x86_64";
    // A folder given by the caller wins; otherwise the platform picks the fixture's own
    // installation.
    const fs::path installation = dir ? *dir : windows ? windows_ : install_;
    std::vector<std::string> args = {"--platform",    platform,
                                     "--install-dir", installation.string(),
                                     "--version",     version,
                                     "--secret-key",  (kKeyDir / "e2e.key").string(),
                                     "--base-url",    "https://play.example.org/desktop",
                                     "--out",         out.string()};
    // Only the Windows packaging is given an identifier here; it is the one the program's text is
    // compared with in the "another identifier" case.
    if (windows) args.insert(args.end(), {"--app-id", "org.example.tessary"});
    // The captured output goes beside the output folder, not into it, so it cannot be mistaken for
    // something the tool wrote.
    return release(args, dir_.path() / "err.txt");
  }

  // Must stay the first member: members are initialized in order of declaration, and the paths
  // below are built from `dir_.path()`.
  TempDir dir_;
  fs::path install_ = dir_.path() / "installation";
  fs::path seed_ = dir_.path() / "seed";
  fs::path windows_ = dir_.path() / "installation-windows";
};

// Each case spoils one option of an otherwise good command line, so the message expected can be
// put down to that option. An empty value has to be reported as a missing option.
TEST_F(ReleaseToolTest, BadInputStopsWithOneLineBeforeWritingAnything) {
  struct Case {
    // `says` is a part of the message, not the whole line, so the tool may add details such as a
    // path.
    std::string option, value, says;
  };
  // The private key given as `--public-key` is a file that exists and can be read, so that case
  // gets past the "cannot read" check and tests the content.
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
      {"--platform", "macos-arm64", "platform must be linux-x86_64 or windows-x86_64"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same lines below; the trace tells which option and value were being
    // tried.
    SCOPED_TRACE(c.option + " " + c.value);
    auto outcome = release(from_source(c.option, c.value), dir_.path() / "err.txt");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    // Exactly one line: a usage text, or a second error from a command inside the script, would
    // raise the count.
    EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
    // The cases share one output folder, so if one of them creates it, the cases after it fail
    // here too. Look at the first failure.
    EXPECT_FALSE(fs::exists(out())) << "written before the input was checked";
  }
}

// A Windows installation that the installer could not lay out as it is, or that it would install
// under the wrong identifier, is refused before anything is written.
TEST_F(ReleaseToolTest, WindowsInstallationThatCannotBeInstalledIsRefused) {
  struct Case {
    std::string name, says;
    // Spoils a copy of the good Windows installation; it receives the root of that copy.
    std::function<void(const fs::path&)> make;
  };
  // Each change is harmless on Linux but not on Windows, which reserves `con` even with an
  // extension, does not allow a colon in a name, and drops a trailing dot. `Seed/seed.json` and
  // `seed/seed.json` are two files here and would be one there.
  const Case cases[] = {
      {"no program", "no tess-desktop.exe in",
       [](const fs::path& d) { fs::remove(d / "tess-desktop.exe"); }},
      {"another identifier", "was not built with the application identifier org.example.tessary",
       [](const fs::path& d) {
         write_file(d / "tess-desktop.exe", "program of org.example.other");
       }},
      {"a colon", "cannot be a file name on Windows: seed/a:b",
       [](const fs::path& d) { write_file(d / "seed" / "a:b", "x"); }},
      {"a device name", "cannot be a file name on Windows: seed/con.json",
       [](const fs::path& d) { write_file(d / "seed" / "con.json", "x"); }},
      {"a trailing dot", "cannot be a file name on Windows: seed.",
       [](const fs::path& d) { write_file(d / "seed.", "x"); }},
      {"names equal but for case", "differ only in case",
       [](const fs::path& d) { write_file(d / "Seed" / "seed.json", "x"); }},
      {"a link", "a link in the installation directory cannot be installed on Windows: loader.dll",
       [](const fs::path& d) { fs::create_symlink("WebView2Loader.dll", d / "loader.dll"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the address of the element, so `c` must remain a reference into
    // `cases`. It gives the folders `windows-0` to `windows-6`, one fresh copy per case.
    const fs::path d = dir_.path() / ("windows-" + std::to_string(&c - cases));
    fs::copy(windows_, d, fs::copy_options::recursive);
    c.make(d);
    auto outcome = package("windows-x86_64", "0.2.0", out(), d);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
    // Unlike the test of bad arguments, this one looks for the two published files and not for the
    // folder itself.
    EXPECT_FALSE(fs::exists(out() / "tessary-0.2.0-windows-x86_64-setup.exe"));
    EXPECT_FALSE(fs::exists(out() / "latest.json"));
  }
}

// Packages one folder twice, changing between the rounds only what must not matter: file times and
// the order in which files were created.
TEST_F(ReleaseToolTest, SameInstallationGivesTheSameInstallerBytes) {
  std::vector<std::string> installers;
  for (int round = 0; round < 2; ++round) {
    // Round 0 sets the current time, round 1 a time 24 hours earlier.
    fs::last_write_time(windows_ / "tess-desktop.exe",
                        fs::file_time_type::clock::now() - std::chrono::hours(round * 24));
    if (round == 1) {
      // Making the file anew gives it a new time and possibly another place in the directory's
      // order, with the same content.
      fs::remove(windows_ / "seed" / "seed.json");
      write_file(windows_ / "seed" / "seed.json", "{}");
    }
    // Separate folders keep the first result, and its `latest.json`, out of the second packaging.
    const fs::path o = dir_.path() / ("out" + std::to_string(round));
    auto outcome = package("windows-x86_64", "0.2.0", o);
    // An assertion, not an expectation: after a failed round the vector would be short, and the
    // comparison at the end would index past it.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    installers.push_back(read_file(o / "tessary-0.2.0-windows-x86_64-setup.exe"));
    // Windows executables begin with these two letters. The check also keeps two empty files from
    // passing as equal.
    EXPECT_TRUE(installers.back().starts_with("MZ"));
    EXPECT_NE(read_file(o / "tessary-0.2.0-windows-x86_64-setup.exe.minisig")
                  .find(" version:0.2.0 platform:windows-x86_64"),
              std::string::npos);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print both binaries.
  EXPECT_TRUE(installers[0] == installers[1]) << "two installers of the same files differ";
}

// Both platforms' releases of one version share the document; a release of another version
// replaces it, saying what it dropped.
TEST_F(ReleaseToolTest, OneEndpointDocumentForBothPlatforms) {
  // Reads the file again at each call, so a result describes only the moment it was taken. A
  // missing or malformed document throws and fails the test.
  auto document = [&] { return nlohmann::json::parse(read_file(out() / "latest.json")); };
  ASSERT_EQ(package("linux-x86_64", "0.2.0", out()).status, 0);
  // A copy, taken while the document has only the Linux release, to be compared once the Windows
  // one has joined it.
  const auto linux_entry = document()["platforms"]["linux-x86_64"];
  auto outcome = package("windows-x86_64", "0.2.0", out());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto doc = document();
  EXPECT_EQ(doc["version"], "0.2.0");
  // Checked before the lookups below: `[]` on a JSON object that is not const adds a null for a
  // missing key, which would change the size.
  EXPECT_EQ(doc["platforms"].size(), 2u);
  EXPECT_EQ(doc["platforms"]["linux-x86_64"], linux_entry);
  EXPECT_EQ(doc["platforms"]["windows-x86_64"]["url"],
            "https://play.example.org/desktop/tessary-0.2.0-windows-x86_64-setup.exe");
  // The document carries the full text of the signature file, not a path to it.
  EXPECT_EQ(doc["platforms"]["windows-x86_64"]["signature"],
            read_file(out() / "tessary-0.2.0-windows-x86_64-setup.exe.minisig"));
  // Released again, a platform's entry is replaced, the other's kept.
  ASSERT_EQ(package("linux-x86_64", "0.2.0", out()).status, 0);
  // `doc` still holds the state before this second Linux release, so it serves as the expected
  // value.
  EXPECT_EQ(document()["platforms"]["windows-x86_64"], doc["platforms"]["windows-x86_64"]);
  EXPECT_EQ(document()["platforms"]["linux-x86_64"]["signature"],
            read_file(out() / "tessary-0.2.0-linux-x86_64.tar.gz.minisig"));

  // The document has one version for all its platforms. Keeping the Linux entry of 0.2.0 under
  // 0.2.1 would announce a package of the wrong version, so only the Windows entry may remain.
  outcome = package("windows-x86_64", "0.2.1", out());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  doc = document();
  EXPECT_EQ(doc["version"], "0.2.1");
  EXPECT_EQ(doc["platforms"].size(), 1u);
  EXPECT_TRUE(doc["platforms"].contains("windows-x86_64"));
  // The notice is expected on standard output, since the run succeeds.
  EXPECT_NE(outcome.out.find("named version 0.2.0: its entries for linux-x86_64 are dropped"),
            std::string::npos)
      << outcome.out;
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
    // No `--platform` is given, and the Linux package is still expected, so this also covers the
    // default.
    auto outcome = release({"--install-dir", install_.string(), "--version", "0.2.0",
                            "--secret-key", (kKeyDir / "e2e.key").string(), "--base-url",
                            "https://play.example.org/desktop", "--out", o.string()},
                           dir_.path() / "err.txt");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    packages.push_back(read_file(o / "tessary-0.2.0-linux-x86_64.tar.gz"));
  }
  EXPECT_TRUE(packages[0] == packages[1]) << "two packagings differ";
  // Equal bytes on one machine do not show that its user or clock stayed out of the archive, so
  // the entries themselves are looked at too.
  auto listing = command_output(
      "tar -tvzf " +
      shell_quote((dir_.path() / "out0" / "tessary-0.2.0-linux-x86_64.tar.gz").string()));
  ASSERT_TRUE(listing);
  for (const auto& line : lines_of(*listing)) {
    // Owner and group must both be number 0, whoever runs the packaging.
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find("1970-01-01"), std::string::npos) << line;
  }
}

// Unpacked anywhere, the package never mixes its files with what is already there: everything is
// inside one folder of its own, which lists exactly the files it holds.
TEST_F(ReleaseToolTest, PackageUnpacksIntoOneFolderThatListsItsFiles) {
  // A file two folders deep, so that the list has to name the folders in between as well.
  write_file(install_ / "share" / "applications" / "org.example.tessary.desktop",
             "[Desktop Entry]");
  // Unlike the Windows installer, the Linux package accepts a link; its target is relative, so it
  // still works wherever the folder is unpacked.
  fs::create_symlink("tess-desktop", install_ / "tessary");
  auto outcome = release({"--install-dir", install_.string(), "--version", "0.2.0", "--secret-key",
                          (kKeyDir / "e2e.key").string(), "--base-url",
                          "https://play.example.org/desktop", "--out", out().string()},
                         dir_.path() / "err.txt");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The list of files belongs in the package only; writing it into the source folder would alter
  // the input of the next packaging.
  EXPECT_FALSE(fs::exists(install_ / "tess-desktop.files")) << "the packaged folder was changed";
  const fs::path downloads = dir_.path() / "Downloads";
  write_file(downloads / "taxes-2024.pdf", "taxes");
  // Has the same name as the packaged program, so a package that unpacked without its own folder
  // would overwrite it.
  write_file(downloads / "tess-desktop", "a file of the player's named like the program");
  // `-A` shows hidden names too, so a stray dot file would be noticed. The `&&` lets the listing
  // run only if unpacking succeeded.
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
    // Lines starting with `#` are remarks in the list, not names of files.
    if (!line.starts_with("#")) listed.push_back(line);
  }
  // The order counts in this comparison: sorted paths, each folder with a final slash and ahead of
  // its contents. The link stands under its own name, and the list includes itself.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"seed/", "seed/seed.json", "share/", "share/applications/",
                                      "share/applications/org.example.tessary.desktop",
                                      "tess-desktop", "tess-desktop.files", "tessary"}));
}

}  // namespace
}  // namespace tess

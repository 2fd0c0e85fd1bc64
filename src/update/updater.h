// The self-updater: finds a newer release of the program on the update endpoint, downloads its
// package, verifies the package's signature and installs it.
//
// The endpoint serves one JSON document for every platform
//   {"version": "0.1.5",
//    "platforms": {"linux-x86_64": {"url": "https://…/package.tar.gz",
//                                   "signature": "<text of the package's .minisig file>"},
//                  "windows-x86_64": {"url": "https://…/setup.exe", "signature": "…"}}}
// of which this program reads its own platform's entry (kUpdatePlatform). On Linux the package is
// a gzip-compressed tar of one folder holding a whole installation directory and the list of its
// files (kInstalledFilesName; a package of the installation's content without that folder
// installs too), put in place of the installation's own files. On Windows the package is the
// release's installer (shell/webview2/installer.nsi), which install() writes to a folder of the
// program's and starts, to run passively once this program has ended. Signatures: signature.h.
//
// An Updater is immutable once created and may be used from several threads; check() and
// download() block the calling thread on the network (run them on a blocking pool), install()
// blocks on the disk. It talks to the network through an HTTP client of its own
// (BlockingHttpClient: the fetcher's client, with the updater's user agent and limits), never
// through the fetcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/runtime.h"
#include "update/installed_files.h"
#include "update/leftovers.h"  // installer_name(), where install() writes an installer
#include "update/unpack.h"

namespace tess {

class BlockingHttpClient;
struct UpdateKey;

// The only platform whose package this program installs ("linux-x86_64", "windows-x86_64"):
// defined by the install of this system (install_linux.cpp, install_windows.cpp), the one CMake
// builds.
extern const std::string_view kUpdatePlatform;

// The path of the update endpoint under the game server origin.
inline constexpr std::string_view kUpdateEndpointPath = "/desktop/latest.json";

// What the program does once install() has succeeded: end ("Later": the update is installed as
// the program exits) or start the new version in its place ("Restart now").
enum class AfterInstall { kExit, kRestart };

// A newer release found by check().
struct Update {
  std::string version;    // dotted decimal numbers, greater than the running version
  std::string url;        // the package
  std::string signature;  // the package's minisign signature file, as text
  bool operator==(const Update&) const = default;
};

struct UpdaterOptions {
  // The same limits as the game server's HTTP client.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Longest wait for the next data of a response (header fields or body).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(20)};
  // Connecting, sending and reading the whole body of one request.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
  // Largest package accepted; a longer body ends the download as a failure.
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // Largest endpoint document accepted.
  std::size_t max_document_bytes = std::size_t{1} << 20;
  // Largest total size of the files a package may unpack to.
  std::uint64_t max_unpacked_bytes = kDefaultMaxUnpackedBytes;
  // An installation without a file list (laid out before installations recorded their own files)
  // counts as holding this executable, the seed folder with all it holds and, when `app_id` is
  // set, the desktop entry and icons the release tool lays out for it; nothing else in its folder
  // is the installation's.
  std::string executable_name = "tess-desktop";
  std::string app_id;
  // Where install() writes the installer before it starts it, when packages are installers (the
  // data directory's update/ folder, created when missing). remove_installers() deletes what
  // earlier updates left there.
  std::filesystem::path installer_dir;
  // When stop is requested, a check or download in progress ends with an error within about a
  // second, so that the program's exit is not held up by a slow transfer.
  std::stop_token stop;
};

class Updater {
 public:
  // `endpoint_url`: the update endpoint document's absolute http(s) URL. `pubkey_base64`: the
  // minisign public key, either its Base64 key line ("RW…", 56 characters) or the Base64 text of
  // the whole public key file (152 characters). `current_version`: the running version, dotted
  // decimal. `install_dir`: the installation directory that install() replaces.
  // Returns an error text when the key is empty or malformed, or an argument is invalid.
  static Expected<std::shared_ptr<const Updater>, std::string> create(
      std::string endpoint_url, std::string_view pubkey_base64, std::string current_version,
      std::filesystem::path install_dir, UpdaterOptions options = {});

  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Fetches the endpoint document. Returns the update when its version is greater than the
  // running version, none when it is not, and an error text when the document cannot be had, is
  // malformed, or lists no package for kUpdatePlatform.
  Expected<std::optional<Update>, std::string> check() const;

  // Downloads the update's package and verifies its signature against the public key. Returns the
  // package bytes only when the signature is valid, made with this updater's key and names the
  // update's version and platform; otherwise an error text (network failure, status other than
  // 2xx, body over the size limit, malformed or bad signature).
  Expected<Bytes, std::string> download(const Update& update) const;

  // Whether this process may replace the installation directory: install() creates a staging
  // directory beside it and renames both, so it must write the directory that holds it and the
  // installation directory itself (a read-only file system, an immutable folder or one owned by
  // another user refuses), and it must know the installation's own files: a file list that is
  // damaged or cannot be read refuses too. Returns the folder or file and why, as an error text.
  // When packages are installers: whether the installer made this installation (its file list
  // lies in the installation directory and can be read; a program run from an unpacked folder
  // has none), and this user may write the installation directory, where the installer replaces
  // files.
  Expected<void, std::string> check_installable() const;

  // Verifies `package` against the update's signature again, unpacks it into a staging directory
  // beside the installation directory, flushes it, and puts it in place as one transaction
  // (replace_installation.h): stopped at any moment, the folder holds the old version or the new
  // one, or a journal that the next start finishes or undoes. A package whose content is one
  // folder with a file list (kInstalledFilesName) installs that folder's content, any other its
  // whole content. Only the installation's own files are ever replaced or removed (its file
  // list, or for an installation without one the layout in UpdaterOptions):
  // - When the installation directory holds nothing else, the new version takes its place whole
  //   in one step, and the replaced directory lies beside it as `<name>.old-<pid>`.
  // - When it also holds other files (a player's, say, in a folder the package was unpacked
  //   into), those stay where they are, untouched: the installation's own files are replaced
  //   file by file, the replaced ones kept in `<name>.old-<pid>`; folders the new version no
  //   longer has are removed only when empty. A path the new version needs that is taken by
  //   something not the installation's refuses the whole update before anything is moved.
  // Either way the new installation holds its file list, and remove_update_leftovers() deletes
  // `<name>.old-<pid>` later (deleting thousands of files is the slowest step of an install, and
  // nobody needs to wait for it). On any error the old installation is left whole and in place
  // and nothing staged is left behind. SIGTERM, SIGINT and SIGHUP arriving meanwhile (a logout)
  // take effect once the install has ended (platform::TerminationHold).
  // When packages are installers, install() only hands over: it writes the package to
  // UpdaterOptions::installer_dir (installer_name()) and starts it on its own, passive, for the
  // installation directory, and, with AfterInstall::kRestart, asked to start the new version when
  // done. The installer waits for this program to end before it changes anything (the window
  // shell holds its instance mutex for the whole run). Success means it has started; `after` is
  // not used when packages are archives.
  // REQUIRES: no other install() of the same installation directory runs at the same time.
  Expected<void, std::string> install(const Update& update, std::string_view package,
                                      AfterInstall after = AfterInstall::kExit) const;

  const std::string& current_version() const { return current_version_; }
  const std::filesystem::path& install_dir() const { return install_dir_; }

 private:
  Updater(std::string endpoint_url, std::unique_ptr<UpdateKey> key, std::string current_version,
          std::filesystem::path install_dir, UpdaterOptions options,
          std::unique_ptr<BlockingHttpClient> http);
  Expected<void, std::string> verify(const Update& update, std::string_view package) const;
  // The install of this system's packages (install_linux.cpp, install_windows.cpp).
  Expected<void, std::string> install_verified(const Update& update, std::string_view package,
                                               AfterInstall after) const;
  // The body of a 2xx answer for `url`, or "{url}: {what went wrong}".
  Expected<Bytes, std::string> get(const std::string& url, std::size_t max_bytes) const;

  std::string endpoint_url_;
  std::unique_ptr<UpdateKey> key_;
  std::string current_version_;
  std::filesystem::path install_dir_;
  UpdaterOptions options_;
  std::unique_ptr<BlockingHttpClient> http_;
};

}  // namespace tess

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
// program's and starts, to run passively once this program has ended. Signatures are in
// minisign's format (Ed25519, pure or prehashed with BLAKE2b-512). The trusted comment of a
// package signature must name the release it belongs to, as the whitespace-separated words
// "version:<version>" and "platform:<kUpdatePlatform>", so that a signed package of an old
// release, or of another platform, cannot be served again under a newer version number.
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

namespace tess {

class BlockingHttpClient;

// The only platform whose package this program installs, and whether that package is an
// installer that install() runs (Windows) rather than an archive it unpacks (Linux).
#ifdef _WIN32
inline constexpr std::string_view kUpdatePlatform = "windows-x86_64";
inline constexpr bool kPackageIsInstaller = true;
#else
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr bool kPackageIsInstaller = false;
#endif

// The path of the update endpoint under the game server origin.
inline constexpr std::string_view kUpdateEndpointPath = "/desktop/latest.json";

// The file, at the top of an installation, that lists the installation's own files: one path
// relative to the installation per line, folders ending in "/", lines starting with "#" ignored.
// An update replaces and removes only what is on it. The release package carries it, and
// install() writes it for what it installed. On Windows the installer installs and reads its own
// (UTF-16, folders ending in "\"); the updater only looks whether there is one.
inline constexpr std::string_view kInstalledFilesName = "tess-desktop.files";
inline constexpr std::string_view kInstalledFilesHeader =
    "# The files of this installation of the program. An update replaces and removes only these.";

// The file inside a folder that install() made for one update (staging, or the replaced copy),
// without which remove_update_leftovers() never deletes a folder.
inline constexpr std::string_view kUpdateLeftoverMarker = ".tess-update-leftover";

// The largest total size of the files one package may unpack to, unless configured otherwise.
inline constexpr std::uint64_t kDefaultMaxUnpackedBytes = std::uint64_t{4} << 30;

// The file name of the installer that install() writes for `version` (packages are installers).
std::string installer_name(std::string_view version);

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
  // another user refuses). Returns the folder it may not write and why, as an error text.
  // When packages are installers: whether the installer made this installation (its file list
  // lies in the installation directory; a program run from an unpacked folder has none), and this
  // user may write the installation directory, where the installer replaces files.
  Expected<void, std::string> check_installable() const;

  // Verifies `package` against the update's signature again, unpacks it into a staging directory
  // beside the installation directory and puts it in place. A package whose content is one folder
  // with a file list (kInstalledFilesName) installs that folder's content, any other its whole
  // content. Only the installation's own files are ever replaced or removed (its file list, or
  // for an installation without one the layout in UpdaterOptions):
  // - When the installation directory holds nothing else, the new version takes its place whole
  //   by renames, and the replaced directory lies beside it as `<name>.old-<pid>`.
  // - When it also holds other files (a player's, say, in a folder the package was unpacked
  //   into), those stay where they are, untouched: the installation's own files are moved into
  //   `<name>.old-<pid>` one by one and the new version's moved in; folders the new version no
  //   longer has are removed only when empty. A path the new version needs that is taken by
  //   something not the installation's refuses the whole update before anything is moved.
  // Either way the new installation holds its file list, and remove_update_leftovers() deletes
  // `<name>.old-<pid>` later (deleting thousands of files is the slowest step of an install, and
  // nobody needs to wait for it). On any error the old installation is left whole and in place
  // and nothing staged is left behind.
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
  struct PublicKey;
  Updater(std::string endpoint_url, std::unique_ptr<PublicKey> key, std::string current_version,
          std::filesystem::path install_dir, UpdaterOptions options,
          std::unique_ptr<BlockingHttpClient> http);
  Expected<void, std::string> verify(const Update& update, std::string_view package) const;
  Expected<void, std::string> unpack_over_installation(std::string_view package) const;
  Expected<void, std::string> start_installer(const Update& update, std::string_view package,
                                              AfterInstall after) const;
  // The body of a 2xx answer for `url`, or "{url}: {what went wrong}".
  Expected<Bytes, std::string> get(const std::string& url, std::size_t max_bytes) const;

  std::string endpoint_url_;
  std::unique_ptr<PublicKey> key_;
  std::string current_version_;
  std::filesystem::path install_dir_;
  UpdaterOptions options_;
  std::unique_ptr<BlockingHttpClient> http_;
};

// Deletes what installs of `install_dir` left beside it: replaced copies (`<name>.old-<pid>`) and
// staging folders (`<name>.staging-<pid>`) of this process or of processes that no longer run,
// and only those holding kUpdateLeftoverMarker: a folder merely named like one is kept. A
// folder of another running process is kept: that process may still be running from it or
// installing into it. Returns how many folders it deleted; one it cannot delete is left for the
// next call.
// REQUIRES: no install() of `install_dir` runs in this process at the same time.
int remove_update_leftovers(const std::filesystem::path& install_dir);

// Deletes the installers that earlier updates left in `installer_dir` (files named as
// installer_name() names them; one still running cannot be deleted and is left for the next
// call). Nothing when `installer_dir` is empty or missing. Returns how many it deleted.
int remove_installers(const std::filesystem::path& installer_dir);

// Compares two versions of dotted decimal numbers number by number ("0.1.10" > "0.1.9"); missing
// trailing numbers count as 0. Returns <0, 0 or >0, or none when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Unpacks a gzip-compressed (or plain) tar archive into `dest_dir`, an existing empty directory.
// Accepts directories, regular files, symbolic links and hard links only. Refuses the whole
// archive, with an error text, when an entry has an absolute path or a ".." component, names a
// path twice or through a symbolic link of the archive, is a link that resolves outside
// `dest_dir`, is a device, FIFO or other special file, when the files add up to more than
// `max_unpacked_bytes`, or when the archive is damaged. After an error `dest_dir` may hold part of
// the archive; the caller removes it. File modes keep their permission bits but never set-id or
// sticky bits; owners and times are not restored.
Expected<void, std::string> unpack_package(
    std::string_view package, const std::filesystem::path& dest_dir,
    std::uint64_t max_unpacked_bytes = kDefaultMaxUnpackedBytes);

// Puts `staging_dir` in the place of `install_dir` by two renames: `install_dir` to `old_dir`,
// then `staging_dir` to `install_dir`; if the second fails the first is undone. Neither rename
// replaces an existing path. On success `old_dir` holds the previous installation (the caller
// removes it); on error `install_dir` is as it was.
Expected<void, std::string> replace_directory(const std::filesystem::path& install_dir,
                                              const std::filesystem::path& staging_dir,
                                              const std::filesystem::path& old_dir);

}  // namespace tess

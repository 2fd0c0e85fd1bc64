// The Windows installer and the update on Windows, run under Wine in a prefix of their own: the
// real installers that tools/tess-release made at build time from two versions of the real
// program (TESS_INSTALLER_TEST_DIR, signed with the end-to-end tests' key), run as a player runs
// them, and the update flow of src/update/ against a test server on 127.0.0.1 offering the newer
// one. Needs a display (scripts/test-windows runs under Xvfb): the passive installer shows its
// progress, and the program, without a WebView2 Runtime under Wine, its dialog saying so.
// The test server's Winsock (through Asio) first: <windows.h> would bring the old one.
#include <winsock2.h>
// After <winsock2.h>.
#include <windows.h>
// After <windows.h>.
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/runtime.h"
#include "base/text.h"
#include "update/interrupted_install.h"
#include "update/update.h"
#include "update/updater.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOldVersion = TESS_OLD_VERSION;
const std::string kNewVersion = TESS_NEW_VERSION;
const std::string kAppId = TESS_APP_ID;
const std::string kPubkey = TESS_E2E_UPDATER_PUBKEY;

// A path of the build folder, given as a Linux path: Wine shows the root as drive Z:.
fs::path build_path(std::string_view unix_path) {
  std::string text(unix_path);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return fs::path("Z:" + text);
}

const fs::path kReleases = build_path(TESS_INSTALLER_TEST_DIR);

// What the release tool made for one version: the installation it packaged, its installer and
// the installer's signature.
struct Release {
  std::string version;
  fs::path installation, installer;
  std::string signature() const;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Release::signature() const {
  auto sig = installer;
  sig += ".minisig";
  return read_file(sig);
}

Release release(const std::string& name, const std::string& version) {
  const fs::path dir = kReleases / name;
  return {version, dir / "installation",
          dir / "out" / fmt::format("tessary-{}-windows-x86_64-setup.exe", version)};
}

const Release kOld = release("old", kOldVersion);
const Release kNew = release("new", kNewVersion);

std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::optional<fs::path> folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = fs::path(path);
  ::CoTaskMemFree(path);
  return folder;
}

const fs::path kLocalAppData = known_folder(FOLDERID_LocalAppData).value();
const fs::path kInstallDir = kLocalAppData / "Programs" / "Tessary";
const fs::path kDataDir = kLocalAppData / kAppId;
const fs::path kShortcut = known_folder(FOLDERID_Programs).value() / "Tessary.lnk";
const std::wstring kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + fs::path(kAppId).wstring();

// Everything below `dir`: relative path → "dir" or the file's bytes. Empty when there is no `dir`.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = utf8_of(it->path().lexically_relative(dir));
    out[rel] = it->is_directory() ? "dir" : read_file(it->path());
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 60s) {
  for (auto give_up = Clock::now() + patience; !done(); std::this_thread::sleep_for(50ms)) {
    if (Clock::now() > give_up) return done();
  }
  return true;
}

// ---- processes ----

struct Process {
  HANDLE handle = nullptr;
  DWORD id = 0;
};

// Starts `program` with the command line `arguments` (quoted by the caller), its standard output
// into `output` when given.
Process start(const fs::path& program, const std::wstring& arguments,
              const std::optional<fs::path>& output = std::nullopt) {
  std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE out = nullptr;
  if (output) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    out = ::CreateFileW(output->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                        CREATE_ALWAYS, 0, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  PROCESS_INFORMATION info{};
  const std::wstring folder = program.parent_path().wstring();
  const bool started =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, out != nullptr, 0, nullptr,
                       folder.c_str(), &startup, &info);
  if (out) ::CloseHandle(out);
  if (!started) return {};
  ::CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

// The exit status of `process`, once it has ended; none when it has not within `patience`.
std::optional<DWORD> wait(Process& process, std::chrono::milliseconds patience = 120s) {
  if (!process.handle) return std::nullopt;
  if (::WaitForSingleObject(process.handle, static_cast<DWORD>(patience.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.handle, &code);
  ::CloseHandle(process.handle);
  process.handle = nullptr;
  return code;
}

std::optional<DWORD> run(const fs::path& program, const std::wstring& arguments) {
  auto process = start(program, arguments);
  return wait(process);
}

// The identifiers of the running processes whose executable is named `name`.
std::vector<DWORD> processes_named(const std::wstring& name) {
  std::vector<DWORD> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, name.c_str()) == 0) ids.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return ids;
}

// Closes the top-level windows of process `id`, as the player would with the window's close
// button.
void close_windows_of(DWORD id) {
  ::EnumWindows(
      [](HWND window, LPARAM wanted) -> BOOL {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == static_cast<DWORD>(wanted) && ::IsWindowVisible(window)) {
          ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
        return TRUE;
      },
      static_cast<LPARAM>(id));
}

// Ends every running copy of the program and every installer, whatever a test left running.
void end_all() {
  for (const auto& name :
       {std::wstring(L"tess-desktop.exe"), std::wstring(L"Un.exe"),
        kOld.installer.filename().wstring(), kNew.installer.filename().wstring()}) {
    for (DWORD id : processes_named(name)) {
      HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
      if (!process) continue;
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
  }
}

// The first line of the program's log, and whether a line holds `text`.
std::string log_text() {
  return read_file(kDataDir / "desktop.log");
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

const std::string kNoRuntime = "the Microsoft Edge WebView2 Runtime is not installed";

// Whether the log is that of a run of `version` that found no WebView2 Runtime.
bool log_shows_missing_runtime(const std::string& version) {
  const auto text = log_text();
  return first_line(text).find(fmt::format("Tessary desktop {} starting", version)) !=
             std::string::npos &&
         text.find(kNoRuntime) != std::string::npos;
}

// The program of `version` started by the player, or by an installer: it says in its log that
// the web view cannot run (there is no WebView2 Runtime under Wine) and shows a dialog saying so;
// closed, it ends with status 1. Returns that status, none when it never got so far.
std::optional<DWORD> close_program_when_it_shows_the_missing_runtime(DWORD id,
                                                                     const std::string& version) {
  HANDLE handle = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!handle) return std::nullopt;
  Process process{handle, id};
  if (!eventually([&] { return log_shows_missing_runtime(version); })) {
    ::TerminateProcess(handle, 99);
    return std::nullopt;
  }
  std::optional<DWORD> status;
  eventually([&] {
    close_windows_of(id);
    status = wait(process, 500ms);
    return status.has_value();
  });
  return status;
}

// ---- the registry ----

std::optional<std::wstring> uninstall_value(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

std::optional<DWORD> uninstall_number(const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey.c_str(), name, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool uninstall_entry_exists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey.c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

// The entries of the installed file list, in its order, without its comment.
std::vector<std::string> installed_list(const fs::path& dir = kInstallDir) {
  const std::string bytes = read_file(dir / kInstalledFilesName);
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  std::vector<std::string> entries;
  std::size_t start = text.starts_with(u'\xfeff') ? 1 : 0;
  while (start < text.size()) {
    auto end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    const auto line = utf8_of(fs::path(text.substr(start, end - start)));
    if (!line.starts_with("#")) entries.push_back(line);
    start = end + 2;
  }
  return entries;
}

// What the installation of `release` holds once installed, besides the list of its files and
// the uninstaller (which the installer writes): relative path → "dir" or the file's bytes.
std::map<std::string, std::string> installed_files(const Release& release) {
  return snapshot(release.installation);
}

// The entries that the list of `release`'s installation names, sorted: folders end in "\".
std::vector<std::string> listed_entries(const std::map<std::string, std::string>& files) {
  std::vector<std::string> entries;
  for (const auto& [name, bytes] : files) {
    entries.push_back(bytes == "dir" ? fmt::format("{}\\", name) : name);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> expected_list(const Release& release) {
  auto files = installed_files(release);
  files[std::string(kInstalledFilesName)] = "";
  files["uninstall.exe"] = "";
  return listed_entries(files);
}

std::vector<std::string> sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

void expect_installed(const Release& release) {
  auto got = snapshot(kInstallDir);
  ASSERT_TRUE(got.contains("uninstall.exe"));
  ASSERT_TRUE(got.contains(std::string(kInstalledFilesName)));
  for (const auto& [name, bytes] : installed_files(release)) {
    EXPECT_TRUE(got[name] == bytes) << name << " is not " << release.version << "'s";
  }
  EXPECT_EQ(uninstall_value(L"DisplayVersion"), fs::path(release.version).wstring());
}

// Whether this process runs under Wine (its ntdll says so), not on Windows itself.
bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests install into this user's own folders and remove what is there first: the
    // program's installation, its data directory (saved games), its shortcut and its uninstall
    // entry. Under Wine that user is the test prefix's; on Windows itself it would be a player's
    // (and the releases are found through Wine's drive Z:).
    if (!under_wine()) {
      GTEST_SKIP() << "runs under Wine only: on Windows itself it would first remove this user's "
                      "installation and saved games";
    }
    ASSERT_TRUE(std::getenv("DISPLAY"))
        << "the installer and the program show windows: run under an X server (scripts/"
           "test-windows gives one)";
    ASSERT_TRUE(fs::exists(kOld.installer)) << kOld.installer;
    ASSERT_TRUE(fs::exists(kNew.installer)) << kNew.installer;
    start_afresh();
  }
  // The player's account as it was before anything was installed.
  static void start_afresh() {
    end_all();
    for (const auto& dir : {kInstallDir, kDataDir}) fs::remove_all(dir);
    fs::remove(kShortcut);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey.c_str());
  }
  void TearDown() override { end_all(); }

  // Runs `release`'s installer silently, as a player's script or an administrator would.
  void install(const Release& r, int expected_status = 0) {
    EXPECT_EQ(run(r.installer, L"/S"), static_cast<DWORD>(expected_status)) << r.installer;
  }

  // Starts the installed program as the player does, from its folder.
  Process start_program() { return start(kInstallDir / "tess-desktop.exe", L""); }
};

TEST_F(InstallerTest, InstallsForThisUserWithShortcutAndUninstallEntry) {
  install(kOld);
  expect_installed(kOld);
  EXPECT_TRUE(fs::exists(kShortcut));
  const std::wstring dir = kInstallDir.wstring();
  EXPECT_EQ(uninstall_value(L"DisplayName"), L"Tessary");
  EXPECT_EQ(uninstall_value(L"Publisher"), L"Tessary");
  EXPECT_EQ(uninstall_value(L"InstallLocation"), dir);
  EXPECT_EQ(uninstall_value(L"UninstallString"), L"\"" + dir + L"\\uninstall.exe\"");
  EXPECT_EQ(uninstall_value(L"QuietUninstallString"), L"\"" + dir + L"\\uninstall.exe\" /S");
  EXPECT_EQ(uninstall_value(L"DisplayIcon"), dir + L"\\tess-desktop.exe,0");
  EXPECT_EQ(uninstall_number(L"NoModify"), 1u);
  EXPECT_EQ(uninstall_number(L"NoRepair"), 1u);
  EXPECT_GT(uninstall_number(L"EstimatedSize").value_or(0), 0u);

  // The list names exactly what was installed.
  EXPECT_EQ(sorted(installed_list()), listed_entries(snapshot(kInstallDir)));
  EXPECT_EQ(sorted(installed_list()), expected_list(kOld));

  // The installed program is the release's and starts.
  const fs::path version_out = kReleases / "version.txt";
  auto version = start(kInstallDir / "tess-desktop.exe", L"--version", version_out);
  EXPECT_EQ(wait(version), 0u);
  EXPECT_EQ(read_file(version_out), fmt::format("Tessary desktop {}\r\n", kOldVersion));
  auto program = start_program();
  EXPECT_EQ(close_program_when_it_shows_the_missing_runtime(program.id, kOldVersion), 1u)
      << log_text();
}

TEST_F(InstallerTest, UninstallRemovesWhatItInstalledAndKeepsTheDataUnlessAsked) {
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "/PURGE" : "data kept");
    install(kOld);
    write_file(kInstallDir / "my notes.txt", "the player's");
    write_file(kDataDir / "webview" / "saved game", "level 7");
    const auto data = snapshot(kDataDir);
    // The uninstaller runs on from a copy of itself, %TEMP%\~nsu<n>.tmp\Un.exe, and returns at
    // once.
    EXPECT_EQ(run(kInstallDir / "uninstall.exe", purge ? L"/S /PURGE" : L"/S"), 0u);
    ASSERT_TRUE(eventually([] { return !fs::exists(kInstallDir / "uninstall.exe"); }));
    ASSERT_TRUE(eventually([] { return processes_named(L"Un.exe").empty(); }));
    EXPECT_EQ(snapshot(kInstallDir),
              (std::map<std::string, std::string>{{"my notes.txt", "the player's"}}));
    EXPECT_FALSE(fs::exists(kShortcut));
    EXPECT_FALSE(uninstall_entry_exists());
    if (purge) {
      EXPECT_FALSE(fs::exists(kDataDir));
    } else {
      EXPECT_EQ(snapshot(kDataDir), data);
    }
    fs::remove_all(kInstallDir);
  }
}

TEST_F(InstallerTest, NewVersionReplacesOnlyItsOwnFiles) {
  install(kOld);
  write_file(kInstallDir / "my notes.txt", "the player's");
  write_file(kInstallDir / "seed" / "mods" / "skin.png", "the player's too");
  install(kNew);
  expect_installed(kNew);
  auto got = snapshot(kInstallDir);
  EXPECT_EQ(got["my notes.txt"], "the player's");
  EXPECT_EQ(got["seed\\mods\\skin.png"], "the player's too");
  // The old version's files that the new one lacks are gone; nothing else is there.
  const auto old_files = installed_files(kOld), new_files = installed_files(kNew);
  for (const auto& [name, bytes] : old_files) {
    if (!new_files.contains(name)) {
      EXPECT_FALSE(got.contains(name)) << name;
    }
  }
  EXPECT_EQ(got.size(), new_files.size() + 2 + 3);  // list, uninstaller; the player's three
  EXPECT_EQ(sorted(installed_list()), expected_list(kNew));
}

// Names that only the new version has: where a file of the player's takes one, the install is
// refused before anything changes; a folder of the player's where the new version has a folder is
// shared (and what the player keeps in it stays).
TEST_F(InstallerTest, PlayerFileWhereTheNewVersionNeedsTheNameRefusesTheInstall) {
  const auto old_files = installed_files(kOld);
  std::string new_file, new_folder;
  for (const auto& [name, bytes] : installed_files(kNew)) {
    if (old_files.contains(name)) continue;
    (bytes == "dir" ? new_folder : new_file) = name;
  }
  ASSERT_FALSE(new_file.empty());
  ASSERT_FALSE(new_folder.empty());
  struct Case {
    std::string name, path;
    bool folder;
    int status;
  };
  const Case cases[] = {
      {"a file where the new version has a file", new_file, false, 3},
      {"a file where the new version has a folder", new_folder, false, 3},
      {"a folder where the new version has a folder", new_folder, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    install(kOld);
    const fs::path players = c.folder ? kInstallDir / fs::path(c.path) / "the player's.txt"
                                      : kInstallDir / fs::path(c.path);
    write_file(players, "the player's");
    const auto before = snapshot(kInstallDir);
    install(kNew, c.status);
    if (c.status != 0) {
      EXPECT_EQ(snapshot(kInstallDir), before);
      EXPECT_EQ(uninstall_value(L"DisplayVersion"), fs::path(kOldVersion).wstring());
    } else {
      expect_installed(kNew);
      EXPECT_EQ(read_file(players), "the player's");
    }
  }
}

// Writes the installation's file list with `entries` (UTF-8, "\" or "/" between parts), as the
// installer writes it: UTF-16LE after a byte order mark, CRLF line ends.
void write_installed_list(const std::vector<std::string>& entries) {
  std::wstring text = L"\xfeff# edited\r\n";
  for (const auto& entry : entries) {
    text += fs::path(std::u8string(entry.begin(), entry.end())).wstring() + L"\r\n";
  }
  write_file(kInstallDir / kInstalledFilesName,
             std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * 2));
}

// The installed list is read as Windows reads names: an entry in another case names the same
// file (a release may change the case of a name), and one that leads out of the folder, with "/"
// as much as with "\", is acted on by neither the installer nor the uninstaller.
TEST_F(InstallerTest, InstalledListIsReadAsWindowsReadsNames) {
  const fs::path outside = kLocalAppData / "outside.txt";
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;  // the installed list's entries
  };
  const Case cases[] = {
      {"names in another case",
       [](std::vector<std::string>& entries) {
         for (auto& entry : entries) {
           for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }
       }},
      {"an entry out of the folder with /",
       [](std::vector<std::string>& entries) { entries.push_back("seed/../../../outside.txt"); }},
      {"an entry out of the folder with \\",
       [](std::vector<std::string>& entries) {
         entries.push_back("seed\\..\\..\\..\\outside.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    write_file(outside, "not the installation's");
    install(kOld);
    auto entries = installed_list();
    c.edit(entries);
    write_installed_list(entries);
    install(kNew);
    expect_installed(kNew);
    EXPECT_EQ(sorted(installed_list()), expected_list(kNew));
    // One file for each of the new version's names, whatever case the old list had.
    EXPECT_EQ(snapshot(kInstallDir).size(), expected_list(kNew).size());
    EXPECT_EQ(run(kInstallDir / "uninstall.exe", L"/S"), 0u);
    ASSERT_TRUE(eventually([] { return !fs::exists(kInstallDir / "uninstall.exe"); }));
    ASSERT_TRUE(eventually([] { return processes_named(L"Un.exe").empty(); }));
    EXPECT_EQ(read_file(outside), "not the installation's");
  }
  fs::remove(outside);
}

TEST_F(InstallerTest, WaitsForTheRunningProgramToEnd) {
  install(kOld);
  auto program = start_program();
  ASSERT_TRUE(eventually([] { return log_shows_missing_runtime(kOldVersion); }));
  auto installer = start(kNew.installer, L"/S");
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(wait(installer, 0ms)) << "the installer did not wait";
  expect_installed(kOld);
  EXPECT_EQ(close_program_when_it_shows_the_missing_runtime(program.id, kOldVersion), 1u);
  const auto ended = Clock::now();
  EXPECT_EQ(wait(installer), 0u);
  std::printf("the installer ended %.2f s after the program\n",
              std::chrono::duration<double>(Clock::now() - ended).count());
  expect_installed(kNew);
}

TEST_F(InstallerTest, InstallsIntoTheFolderNamedOnTheCommandLine) {
  const fs::path dir = kLocalAppData / fs::path(u8"Games \u00e9t\u00e9") / "Tessary here";
  fs::remove_all(dir.parent_path());
  for (const auto& arguments :
       {L"/S \"/INSTDIR=" + dir.wstring() + L"\"", L"/S /INSTDIR=\"" + dir.wstring() + L"\"",
        L"/S /D=" + dir.wstring()}) {
    SCOPED_TRACE(utf8_of(fs::path(arguments)));
    EXPECT_EQ(run(kOld.installer, arguments), 0u);
    EXPECT_EQ(read_file(dir / "tess-desktop.exe"),
              read_file(kOld.installation / "tess-desktop.exe"));
    EXPECT_EQ(uninstall_value(L"InstallLocation"), dir.wstring());
    fs::remove_all(dir);
  }
  EXPECT_FALSE(fs::exists(kInstallDir));
  fs::remove_all(dir.parent_path());
}

// ---- installs that are stopped or fail ----

// The newer version with 200 more files (50 MB that do not compress): an install that takes
// seconds, which the tests below stop at many moments.
const Release kBig = release("big", kNewVersion);
const fs::path kStage = kInstallDir / std::string(kInstallStageName);

void kill(Process& process) {
  ::TerminateProcess(process.handle, 99);
  wait(process, 10s);
}

// The older version installed with the player's files beside it and in the data directory; what
// the installation holds then, and what it holds once the large newer version is installed over
// it, both exactly.
class StoppedInstallTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(fs::exists(kBig.installer)) << kBig.installer;
    install_old();
    old_ = snapshot(kInstallDir);
    // One whole run, timed: its staging (up to the commit mark) and its moves.
    const auto started = Clock::now();
    auto installer = start(kBig.installer, L"/S");
    while (!fs::exists(kStage / "committed") && !wait(installer, 0ms)) {
    }
    staging_ = Clock::now() - started;
    ASSERT_EQ(wait(installer), 0u);
    moving_ = Clock::now() - started - staging_;
    new_ = snapshot(kInstallDir);
    ASSERT_EQ(new_["my notes.txt"], "the player's");
    ASSERT_FALSE(new_.contains(std::string(kInstallStageName)));
    start_afresh();
    install_old();
    ASSERT_EQ(differences(snapshot(kInstallDir), old_), "");
  }
  void install_old() {
    install(kOld);
    write_file(kInstallDir / "my notes.txt", "the player's");
    write_file(kDataDir / "webview" / "EBWebView" / "Local Storage" / "save", "level 7");
  }

  // The names whose entries differ between two snapshots, "" when none do.
  static std::string differences(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
    std::string text;
    for (const auto& [name, bytes] : a) {
      if (!b.contains(name) || b.at(name) != bytes) text += " " + name;
    }
    for (const auto& [name, bytes] : b) {
      if (!a.contains(name)) text += " " + name;
    }
    return text;
  }

  // "old" or "new" when the installation is exactly that version with the player's files (and
  // nothing of an install at work), else what differs from each.
  std::string which_version(const fs::path& dir = kInstallDir) const {
    const auto got = snapshot(dir);
    if (got == old_) return "old";
    if (got == new_) return "new";
    std::string text = "a mix:";
    for (const auto& [name, bytes] : got) {
      const bool as_old = old_.contains(name) && old_.at(name) == bytes;
      const bool as_new = new_.contains(name) && new_.at(name) == bytes;
      if (!as_old && !as_new) text += " " + name;
    }
    return text;
  }

  // Starts the program that the installation holds, as the player would, and closes it once it
  // shows that it ran its start (under Wine: the missing-runtime dialog).
  void start_the_program_left() {
    const bool new_program = read_file(kInstallDir / "tess-desktop.exe") ==
                             read_file(kNew.installation / "tess-desktop.exe");
    fs::remove(kDataDir / "desktop.log");
    auto program = start_program();
    EXPECT_EQ(close_program_when_it_shows_the_missing_runtime(
                  program.id, new_program ? kNewVersion : kOldVersion),
              1u)
        << log_text();
  }

  void expect_players_data_untouched() {
    EXPECT_EQ(read_file(kDataDir / "webview" / "EBWebView" / "Local Storage" / "save"), "level 7");
  }

  std::map<std::string, std::string> old_, new_;
  Clock::duration staging_{}, moving_{};
};

// The large install stopped (TerminateProcess, as a logout's kill or a crash ends it) at moments
// spread over its run and at its steps, then the program's next start or the installer run again:
// exactly one version each time, never a mix, the player's files as they were; the installer run
// again then installs the new version whole. Both ways an update runs the installer are stopped
// ("Later": /PASSIVE; "Restart now": /PASSIVE /RUN), and a player's /S.
TEST_F(StoppedInstallTest, KilledAtAnyMomentTheNextStartOrInstallerLeavesOneVersion) {
  struct Case {
    std::string name;
    std::wstring arguments;
    // The kill follows the first moment `step` holds, or else the share `fraction` of the
    // staging (`moving` false) or of the moves after the commit mark (true).
    double fraction;
    bool moving;
    std::function<bool()> step;
    bool installer_first;  // recovered by the installer run again, not by the program's start
  };
  auto stage_has = [](const char* name) { return fs::exists(kStage / name); };
  std::string old_only;  // a file that only the older version has
  for (const auto& [name, bytes] : installed_files(kOld)) {
    if (bytes != "dir" && !installed_files(kBig).contains(name)) old_only = name;
  }
  ASSERT_FALSE(old_only.empty());
  const Case cases[] = {
      {"at 10% of the staging", L"/S", 0.10, false, nullptr, false},
      {"at 50% of the staging", L"/PASSIVE", 0.50, false, nullptr, true},
      {"at 90% of the staging", L"/S", 0.90, false, nullptr, false},
      {"at 10% of the moves", L"/S", 0.10, true, nullptr, false},
      {"at 30% of the moves", L"/PASSIVE /RUN", 0.30, true, nullptr, false},
      {"at 50% of the moves", L"/S", 0.50, true, nullptr, true},
      {"at 70% of the moves", L"/PASSIVE", 0.70, true, nullptr, false},
      {"at 90% of the moves", L"/S", 0.90, true, nullptr, false},
      {"once the commit mark is written", L"/S", 0, false, [&] { return stage_has("committed"); },
       false},
      {"once the first new file is in place", L"/PASSIVE", 0, false,
       [] { return fs::exists(kInstallDir / "levels" / "level-000.pak"); }, false},
      {"once the old version's own file is moved out", L"/S", 0, false,
       [&] { return stage_has("committed") && !fs::exists(kInstallDir / fs::path(old_only)); },
       true},
      {"once the executable is in place", L"/PASSIVE /RUN", 0, false,
       [&] { return stage_has("committed") && !stage_has("new\\tess-desktop.exe"); }, false},
  };
  std::map<std::string, int> outcomes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    install_old();
    ASSERT_EQ(differences(snapshot(kInstallDir), old_), "");
    auto installer = start(kBig.installer, c.arguments);
    ASSERT_TRUE(installer.handle);
    const auto started = Clock::now();
    if (c.step) {
      while (!c.step() && !wait(installer, 0ms)) {
      }
    } else if (c.moving) {
      while (!stage_has("committed") && !wait(installer, 0ms)) {
      }
      std::this_thread::sleep_for(
          std::chrono::duration_cast<Clock::duration>(moving_ * c.fraction));
    } else {
      std::this_thread::sleep_for(
          std::chrono::duration_cast<Clock::duration>(staging_ * c.fraction));
    }
    const double at = std::chrono::duration<double>(Clock::now() - started).count();
    const bool stopped = !wait(installer, 0ms);
    if (stopped) kill(installer);
    const bool committed = fs::exists(kStage / "committed");
    const char* left = committed                    ? "after its commit mark"
                       : fs::exists(kStage / "new") ? "without a commit mark"
                                                    : "with nothing to recover";
    std::string found;
    if (c.installer_first) {
      EXPECT_EQ(run(kBig.installer, L"/S"), 0u);
      found = which_version();
      EXPECT_EQ(found, "new");
      start_the_program_left();
    } else {
      start_the_program_left();
      found = which_version();
      EXPECT_TRUE(found == "old" || found == "new") << found;
      if (committed) {
        EXPECT_NE(log_text().find(found == "old" ? "update: undid the interrupted install in "
                                                 : "update: finished the interrupted install of " +
                                                       kNewVersion),
                  std::string::npos)
            << log_text();
      }
      EXPECT_EQ(run(kBig.installer, L"/S"), 0u);
      EXPECT_EQ(which_version(), "new");
    }
    expect_players_data_untouched();
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), fs::path(kNewVersion).wstring());
    const std::string outcome =
        fmt::format("{} {}, then the {}: {}", stopped ? "killed" : "ended before the kill", left,
                    c.installer_first ? "installer again" : "program's start", found);
    ++outcomes[outcome];
    std::printf("%s, at %.2f s (a whole run: %.2f s staging, %.2f s moves): %s\n", c.name.c_str(),
                at, std::chrono::duration<double>(staging_).count(),
                std::chrono::duration<double>(moving_).count(), outcome.c_str());
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%d x %s\n", count, outcome.c_str());
}

// An install that cannot complete leaves the installed version and its list exactly as they
// were, says so (status 2), and takes nothing of the player's: a file of the installation held
// open by another program without sharing its deletion (it cannot be replaced), and a disk that
// fills (drive T:, the small tmpfs that the tests' Wine wrapper mounts).
TEST_F(StoppedInstallTest, FailedInstallLeavesTheInstalledVersionAsItWas) {
  struct Case {
    std::string name;
    fs::path dir;
    std::function<HANDLE()> obstacle;  // made once the older version is installed; closed after
  };
  const Case cases[] = {
      {"a file held open", kInstallDir,
       [] {
         return ::CreateFileW((kInstallDir / "WebView2Loader.dll").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
       }},
      {"a full disk", fs::path(L"T:\\Tessary"), [] { return INVALID_HANDLE_VALUE; }},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ULARGE_INTEGER total{};
    if (c.dir.root_name() == L"T:" && (!::GetDiskFreeSpaceExW(L"T:\\", nullptr, &total, nullptr) ||
                                       total.QuadPart > (64u << 20))) {
      skipped.push_back(c.name + ": there is no small drive T: (mounting a tmpfs needs root)");
      continue;
    }
    start_afresh();
    fs::remove_all(c.dir);
    const std::wstring into = L"/S \"/INSTDIR=" + c.dir.wstring() + L"\"";
    ASSERT_EQ(run(kOld.installer, into), 0u);
    write_file(c.dir / "my notes.txt", "the player's");
    const auto before = snapshot(c.dir);
    const auto list_before = installed_list(c.dir);
    HANDLE obstacle = c.obstacle();
    EXPECT_EQ(run(kBig.installer, into), 2u);
    EXPECT_EQ(differences(snapshot(c.dir), before), "");
    EXPECT_EQ(installed_list(c.dir), list_before);
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), fs::path(kOldVersion).wstring());
    if (obstacle != INVALID_HANDLE_VALUE) {
      // Once it is out of the way, the same installer installs.
      ::CloseHandle(obstacle);
      EXPECT_EQ(run(kBig.installer, into), 0u);
      EXPECT_EQ(which_version(c.dir), "new");
    }
    fs::remove_all(c.dir);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped[0];
}

// ---- the update on Windows ----

// An HTTP server on 127.0.0.1 answering GETs from a table of paths (404 for the rest), one
// connection at a time, each closed after its answer.
class UpdateServer {
 public:
  UpdateServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve_connections(); });
  }
  ~UpdateServer() {
    stopping_ = true;
    // A connection of its own wakes the accepting thread, which then sees that it is to end.
    asio::ip::tcp::socket wake(io_);
    std::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(body);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }

 private:
  void serve_connections() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      std::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        request.append(buffer, n);
      }
      if (ec) continue;
      // "GET /path HTTP/1.1"
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      std::optional<std::string> body;
      {
        std::lock_guard lock(mu_);
        ++requests_[path];
        if (auto it = routes_.find(path); it != routes_.end()) body = it->second;
      }
      const std::string head =
          body ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                             body->size())
               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      if (body && !ec) asio::write(socket, asio::buffer(*body), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> requests_;
};

// The window shell's dialog and restart, recorded; the answer is the test's to give.
class RecordingUi : public UpdateUi {
 public:
  void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) override {
    std::lock_guard lock(mu_);
    dialogs.push_back(dialog);
    answer_ = std::move(answer);
  }
  void restart() override { ++restarts; }
  void answer(bool restart_now) {
    std::function<void(bool)> a;
    {
      std::lock_guard lock(mu_);
      a = answer_;
    }
    ASSERT_TRUE(a);
    a(restart_now);
  }
  std::vector<UpdateDialog> dialogs;
  std::atomic<int> restarts{0};

 private:
  std::mutex mu_;
  std::function<void(bool)> answer_;
};

// The program of the old version, as far as its update goes: this test process plays it, with
// its instance mutex held, its installation and data directory those of a real installation.
class WindowsUpdateTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    install(kOld);
    // A run of the old version made its data directory; the player's saves are in it.
    auto program = start_program();
    ASSERT_EQ(close_program_when_it_shows_the_missing_runtime(program.id, kOldVersion), 1u);
    write_file(kDataDir / "webview" / "EBWebView" / "Local Storage" / "save", "level 7");
    write_file(kInstallDir / "my notes.txt", "the player's");
    installation_before_ = snapshot(kInstallDir);
    data_before_ = snapshot(kDataDir);
    // The running program's mark, which the installer waits for.
    const std::wstring name = L"Local\\" + fs::path(kAppId).wstring() + L".instance";
    instance_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_TRUE(instance_);
  }
  void TearDown() override {
    end_program();
    InstallerTest::TearDown();
  }
  // The program ends: its mark goes.
  void end_program() {
    if (instance_) ::CloseHandle(instance_);
    instance_ = nullptr;
  }

  // Serves `version` with the installer and signature given; none: the new release's.
  void offer(const std::string& version, std::optional<std::string> installer = std::nullopt,
             std::optional<std::string> signature = std::nullopt) {
    server_.serve("/pkg/setup.exe", installer ? *installer : read_file(kNew.installer));
    nlohmann::json doc = {
        {"version", version},
        {"platforms",
         {{"linux-x86_64", {{"url", server_.url("/pkg/linux.tar.gz")}, {"signature", "none"}}},
          {"windows-x86_64",
           {{"url", server_.url("/pkg/setup.exe")},
            {"signature", signature ? *signature : kNew.signature()}}}}}};
    server_.serve("/desktop/latest.json", doc.dump());
  }

  UpdaterSettings settings(const fs::path& install_dir = kInstallDir) {
    UpdaterSettings s;
    s.endpoint_url = server_.url("/desktop/latest.json");
    s.pubkey = kPubkey;
    s.current_version = kOldVersion;
    s.install_dir = install_dir;
    s.options.installer_dir = kDataDir / "update";
    s.options.connect_timeout = 5s;
    s.options.read_timeout = 10s;
    s.options.total_timeout = 60s;
    return s;
  }

  void run_task(UpdaterSettings s) {
    rt_.block_on(run_update_task(std::move(s), ui_, pending_, rt_.blocking()));
  }

  std::vector<logger::Record> update_records() const { return capture_.starting_with("update:"); }

  // Waits for the installer that the update started to end; false if it never ran or never ended.
  bool installer_ran() {
    const auto name = fs::path(installer_name(kNewVersion)).wstring();
    if (!eventually(
            [&] {
              return !processes_named(name).empty() || sorted(installed_list()) == new_list();
            },
            20s)) {
      return false;
    }
    return eventually([&] { return processes_named(name).empty(); }, 120s);
  }
  static std::vector<std::string> new_list() { return expected_list(kNew); }

  // Nothing of the player's changed: the files they put beside the program, and every file of
  // the data directory as it was (the program's log is its own: a run writes it anew).
  void expect_players_files_untouched() {
    EXPECT_EQ(snapshot(kInstallDir)["my notes.txt"], "the player's");
    auto data = snapshot(kDataDir);
    for (const auto& [name, bytes] : data_before_) {
      if (name == "desktop.log" || name == "page-errors.log") continue;
      EXPECT_TRUE(data.contains(name) && data[name] == bytes) << name << " changed";
    }
  }

  UpdateServer server_;
  Runtime rt_{2, 2};
  RecordingUi ui_;
  PendingUpdate pending_;
  logger::Capture capture_;
  HANDLE instance_ = nullptr;
  std::map<std::string, std::string> installation_before_, data_before_;
};

TEST_F(WindowsUpdateTest, RestartNowRunsTheNextInstallerPassivelyAndStartsTheNewVersion) {
  offer(kNewVersion);
  run_task(settings());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0], update_dialog(kNewVersion));
  ui_.answer(true);
  ASSERT_TRUE(eventually([&] { return ui_.restarts > 0; }));
  EXPECT_TRUE(update_records().empty()) << update_records()[0].message;
  EXPECT_TRUE(read_file(kDataDir / "update" / installer_name(kNewVersion)) ==
              read_file(kNew.installer));
  // The installer waits while the program runs.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(snapshot(kInstallDir), installation_before_);
  const auto ended = Clock::now();
  end_program();
  // The list moves in last of the files; the uninstall entry follows it.
  ASSERT_TRUE(eventually([] {
    return sorted(installed_list()) == new_list() &&
           uninstall_value(L"DisplayVersion") == fs::path(kNewVersion).wstring();
  }));
  const auto installed = Clock::now();
  expect_installed(kNew);
  // The new version is what starts.
  std::vector<DWORD> started;
  ASSERT_TRUE(eventually([&] {
    started = processes_named(L"tess-desktop.exe");
    return !started.empty();
  }));
  EXPECT_EQ(close_program_when_it_shows_the_missing_runtime(started[0], kNewVersion), 1u)
      << log_text();
  expect_players_files_untouched();
  std::printf("update installed %.2f s after the program ended\n",
              std::chrono::duration<double>(installed - ended).count());
}

TEST_F(WindowsUpdateTest, LaterInstallsAtExitWithoutStartingTheGame) {
  offer(kNewVersion);
  run_task(settings());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  ui_.answer(false);
  // Nothing happens while the game goes on.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(kDataDir / "update" / installer_name(kNewVersion)));
  install_pending_on_exit(pending_);
  end_program();
  ASSERT_TRUE(installer_ran());
  expect_installed(kNew);
  EXPECT_TRUE(processes_named(L"tess-desktop.exe").empty()) << "the game was started";
  EXPECT_EQ(ui_.restarts, 0);
  EXPECT_TRUE(update_records().empty());
  expect_players_files_untouched();
  EXPECT_EQ(first_line(log_text()).find(kNewVersion), std::string::npos) << "a run of the new one";

  // The next start's check deletes the installer that ran, and nothing else of the folder.
  write_file(kDataDir / "update" / "notes.txt", "not an installer");
  auto next = settings();
  next.current_version = kNewVersion;
  run_task(next);
  EXPECT_EQ(snapshot(kDataDir / "update"),
            (std::map<std::string, std::string>{{"notes.txt", "not an installer"}}));
  EXPECT_EQ(ui_.dialogs.size(), 1u);
}

// An installer that cannot be written or started is the failed install of any platform: logged,
// the update dropped, nothing installed at exit.
TEST_F(WindowsUpdateTest, InstallerThatCannotStartDropsTheUpdate) {
  offer(kNewVersion);
  run_task(settings());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  // The installers' folder cannot be made: a file has its name.
  write_file(kDataDir / "update", "in the way");
  ui_.answer(true);
  ASSERT_TRUE(eventually([&] { return !update_records().empty(); }));
  auto records = update_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("update: install failed (cannot create " +
                                             utf8_of(kDataDir / "update")))
      << records[0].message;
  EXPECT_EQ(ui_.restarts, 0);
  install_pending_on_exit(pending_);
  EXPECT_EQ(update_records().size(), 1u);
  end_program();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(processes_named(fs::path(installer_name(kNewVersion)).wstring()).empty());
  EXPECT_EQ(snapshot(kInstallDir), installation_before_);
}

// What the program must not install: nothing is written or started, the installation and the
// player's data stay as they are.
TEST_F(WindowsUpdateTest, RefusedUpdatesRunNothing) {
  const auto other_key_signature = read_file(kReleases / "other-key.minisig");
  auto tampered = read_file(kNew.installer);
  tampered[tampered.size() / 2] ^= 1;
  const fs::path linux_package =
      kReleases / "linux" / fmt::format("tessary-{}-linux-x86_64.tar.gz", kNewVersion);
  auto linux_signature = linux_package;
  linux_signature += ".minisig";
  struct Case {
    std::string name, version;
    std::optional<std::string> installer, signature;
    std::string logged;  // the start of the Warn line; empty: nothing logged, no update
  };
  const Case cases[] = {
      {"signed with another key", kNewVersion, std::nullopt, other_key_signature,
       "update: download failed (signature: made with another key"},
      {"not the bytes that were signed", kNewVersion, tampered, std::nullopt,
       "update: download failed (signature: does not match the package"},
      {"the other platform's package", kNewVersion, read_file(linux_package),
       read_file(linux_signature),
       fmt::format("update: download failed (signature: trusted comment \"")},
      {"an older release under the new number", kNewVersion, read_file(kOld.installer),
       kOld.signature(), "update: download failed (signature: trusted comment \""},
      {"an older version", "0.0.1", read_file(kOld.installer), kOld.signature(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture capture;
    offer(c.version, c.installer, c.signature);
    run_task(settings());
    EXPECT_TRUE(ui_.dialogs.empty());
    auto records = capture.starting_with("update:");
    if (c.logged.empty()) {
      EXPECT_TRUE(records.empty()) << records[0].message;
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, logger::Level::Warn);
      EXPECT_TRUE(records[0].message.starts_with(c.logged)) << records[0].message;
    }
  }
  EXPECT_FALSE(fs::exists(kDataDir / "update"));
  EXPECT_TRUE(processes_named(fs::path(installer_name(kNewVersion)).wstring()).empty());
  EXPECT_EQ(snapshot(kInstallDir), installation_before_);
  expect_players_files_untouched();
}

// A program that the installer did not install (run from an unpacked folder, say), or whose list
// the installer could not go by, is not updated: nothing is downloaded, and the log says why once.
TEST_F(WindowsUpdateTest, InstallationTheInstallerCannotUpdateDownloadsNothing) {
  const fs::path unpacked = kLocalAppData / "unpacked Tessary";
  const auto list = unpacked / kInstalledFilesName;
  const std::string list_path = utf8_of(list);
  const std::string good_list = read_file(kInstallDir / kInstalledFilesName);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"no list", [&] { fs::remove(list); },
       fmt::format("{} was not installed by the installer (it holds no {})", utf8_of(unpacked),
                   kInstalledFilesName)},
      {"a list cut short", [&] { write_file(list, good_list.substr(0, good_list.size() - 3)); },
       list_path + " is damaged (an odd number of bytes)"},
      {"a list that is not UTF-16", [&] { write_file(list, "tess-desktop.exe\r\n"); },
       list_path + " is damaged (no byte order mark)"},
      {"a list with a parent part",
       [&] { write_file(list, good_list + std::string("a\0/\0.\0.\0/\0x\0\r\0\n\0", 16)); },
       list_path + " is damaged (an entry with a part that ends in \".\" or \" \")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture capture;
    fs::remove_all(unpacked);
    fs::copy(kInstallDir, unpacked, fs::copy_options::recursive);
    c.make();
    offer(kNewVersion);
    run_task(settings(unpacked));
    auto records = capture.starting_with("update:");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Info);
    EXPECT_EQ(records[0].message,
              fmt::format("update: version {} is available, but this installation cannot be "
                          "updated by this user ({})",
                          kNewVersion, c.why));
  }
  EXPECT_EQ(server_.requests("/pkg/setup.exe"), 0);
  EXPECT_TRUE(ui_.dialogs.empty());
  fs::remove_all(unpacked);
}

}  // namespace
}  // namespace tess

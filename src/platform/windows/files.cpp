// Files, names and directory listings on Win32.
//
// Every file is opened shared for reading, writing and deletion, so that other handles (of this
// process or another) can read, replace and remove it as they could on Linux. Names are replaced
// and removed with POSIX semantics where the file system has them (NTFS on Windows 10 1607 and
// later): the name changes at once while handles that hold the old file keep reading it. Elsewhere
// (FAT, network shares, older systems, Wine) the classic calls are used, under which a name that
// another handle holds cannot be replaced, and a removed name stays until its last handle closes.
#include "platform/platform.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/windows/win32.h"

namespace tess::platform {

namespace {

using win32::error_of;
using win32::Handle;
using win32::last_error;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most one ReadFile or WriteFile call is asked for (their counts are 32-bit).
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Windows 10 classes and flags of SetFileInformationByHandle that MinGW's headers declare only
// for later targets. The values are the system's own.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;  // Windows 10 1809 and later
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // Windows 10 1809 and later

// The error of refusing a reparse point where no link may be followed: the system's own for a
// name it cannot resolve. (It does not compare equal to std::errc::too_many_symbolic_link_levels,
// Linux's ELOOP.)
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

// Every reparse point counts as a link: symbolic links and junctions, and also the rarer kinds
// (cloud placeholders, deduplicated files), which the program never makes in its own folders.
FileKind kind_of(DWORD attributes, bool reparse_is_link) {
  if (reparse_is_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return FileKind::kSymlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  return FileKind::kRegular;
}

std::uint64_t join(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

Expected<FileStatus, std::error_code> status_of_handle(HANDLE h, bool reparse_is_link) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return unexpected(last_error());
  FileStatus s;
  s.kind = kind_of(info.dwFileAttributes, reparse_is_link);
  s.size = s.kind == FileKind::kRegular ? join(info.nFileSizeHigh, info.nFileSizeLow) : 0;
  s.mtime_ns = win32::unix_nanoseconds(info.ftLastWriteTime);
  s.device = info.dwVolumeSerialNumber;
  return s;
}

// The metadata of `path`, through a handle that asks for nothing but its attributes (directories
// need backup semantics to be opened at all).
std::optional<FileStatus> query_status(const std::filesystem::path& path, bool follow,
                                       std::error_code* error) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr));
  if (!h.valid()) {
    if (error) *error = last_error();
    return std::nullopt;
  }
  auto s = status_of_handle(h.get(), !follow);
  if (!s) {
    if (error) *error = s.error();
    return std::nullopt;
  }
  if (error) error->clear();
  return *s;
}

HANDLE handle_of(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// `path` made absolute, as the rename information wants it (a bare name there would be taken as
// relative to the current folder, not to the file's own).
std::wstring absolute_name(const std::filesystem::path& path) {
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  return ec ? path.native() : full.native();
}

// Renames the open file `h` to `to`, replacing what `to` names, with POSIX semantics. Asks first
// to ignore a read-only attribute of the replaced file, as a rename on Linux does, then without
// that flag for systems before it existed.
bool posix_rename(HANDLE h, const std::filesystem::path& to) {
  const std::wstring name = absolute_name(to);
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));
  for (DWORD extra : {kRenameIgnoreReadOnly, DWORD{0}}) {
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | extra;
    if (::SetFileInformationByHandle(h, kFileRenameInfoEx, info,
                                     static_cast<DWORD>(buffer.size()))) {
      return true;
    }
    if (::GetLastError() != ERROR_INVALID_PARAMETER) return false;
  }
  return false;
}

// Marks the open file `h` for deletion with POSIX semantics: its name goes at once.
bool posix_delete(HANDLE h) {
  for (DWORD extra : {kDispositionIgnoreReadOnly, DWORD{0}}) {
    FILE_DISPOSITION_INFO_EX info{kDispositionDelete | kDispositionPosixSemantics | extra};
    if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &info, sizeof info)) return true;
    if (::GetLastError() != ERROR_INVALID_PARAMETER) return false;
  }
  return false;
}

}  // namespace

// ---- metadata ----

std::optional<FileStatus> status(const std::filesystem::path& path, std::error_code* error) {
  return query_status(path, /*follow=*/true, error);
}

std::optional<FileStatus> link_status(const std::filesystem::path& path, std::error_code* error) {
  return query_status(path, /*follow=*/false, error);
}

// One listing gives every entry's kind, size and time; the volume, the same for all of them, is
// asked of the folder once.
Expected<std::vector<DirectoryEntry>, std::error_code> list_directory(
    const std::filesystem::path& dir) {
  std::error_code ec;
  auto folder = query_status(dir, /*follow=*/true, &ec);
  if (!folder) return unexpected(ec);
  if (folder->kind != FileKind::kDirectory) return unexpected(error_of(ERROR_DIRECTORY));

  std::vector<DirectoryEntry> entries;
  WIN32_FIND_DATAW data{};
  const auto pattern = dir / L"*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A root folder has no "." entry: an empty one finds nothing at all.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return unexpected(last_error());
  }
  DWORD end = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirectoryEntry entry;
    entry.name = std::filesystem::path(name);
    entry.status.kind = kind_of(data.dwFileAttributes, /*reparse_is_link=*/true);
    if (entry.status.kind == FileKind::kRegular) {
      entry.status.size = join(data.nFileSizeHigh, data.nFileSizeLow);
    }
    entry.status.mtime_ns = win32::unix_nanoseconds(data.ftLastWriteTime);
    entry.status.device = folder->device;
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data) || (end = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (end != ERROR_NO_MORE_FILES) return unexpected(error_of(end));
  return entries;
}

// ---- open files ----

Expected<File, std::error_code> File::open(const std::filesystem::path& path, OpenMode mode,
                                           OpenOptions options) {
  // Writers also read attributes, for status(). Appending asks for append access only: every
  // write then goes to the end of the file, whoever else writes there.
  DWORD access = 0;
  DWORD disposition = 0;
  switch (mode) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::kCreateNew:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_NEW;
      break;
    case OpenMode::kCreateOrTruncate:
      // Emptied below once it is known not to be a link (CREATE_ALWAYS would replace a link
      // first, and refuses files whose hidden or system attribute it is not given).
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kTruncateAppend: {
      // Emptied through a handle that may write anywhere, then opened for appending only, so
      // that every write still lands whole at the end.
      auto emptied = File::open(path, OpenMode::kCreateOrTruncate, options);
      if (!emptied) return emptied;
      if (auto closed = emptied->close()) return unexpected(closed);
      return File::open(path, OpenMode::kAppend, options);
    }
    case OpenMode::kAppend:
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kReadWriteCreate:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
  }
  DWORD flags = (options.permissions & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (options.no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;

  Handle h(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
  if (!h.valid()) return unexpected(last_error());
  const bool existed = disposition == OPEN_ALWAYS && ::GetLastError() == ERROR_ALREADY_EXISTS;
  if (options.no_follow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return unexpected(last_error());
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return unexpected(error_of(kLinkRefused));
  }
  if (mode == OpenMode::kCreateOrTruncate && existed) {
    FILE_END_OF_FILE_INFO empty{};
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &empty, sizeof empty)) {
      return unexpected(last_error());
    }
  }
  return File(reinterpret_cast<std::intptr_t>(h.release()));
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

bool File::is_open() const {
  return handle_ != -1;
}

Expected<FileStatus, std::error_code> File::status() const {
  return status_of_handle(handle_of(handle_), /*reparse_is_link=*/false);
}

Expected<std::size_t, std::error_code> File::read(char* out, std::size_t length) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min(length, kMaxTransfer));
  if (!::ReadFile(handle_of(handle_), out, want, &got, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return unexpected(error_of(e));
  }
  return static_cast<std::size_t>(got);
}

// The handle is synchronous: ReadFile with an offset in OVERLAPPED reads there and returns when
// done. It also leaves the file position after what it read, which read() would then continue
// from; callers use either read() or read_at() on one File, never both. Calls from several
// threads at once are each served at their own offset.
Expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, char* out,
                                                     std::size_t length) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min(length, kMaxTransfer));
  if (!::ReadFile(handle_of(handle_), out, want, &got, &at)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return unexpected(error_of(e));
  }
  return static_cast<std::size_t>(got);
}

std::error_code File::write_all(std::string_view bytes, std::uint64_t* written) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(handle_of(handle_), bytes.data(), want, &put, nullptr)) return last_error();
    // A disk file takes every byte it is given or fails; nothing written would loop forever.
    if (put == 0) return error_of(ERROR_WRITE_FAULT);
    if (written) *written += put;
    bytes.remove_prefix(put);
  }
  return {};
}

std::error_code File::sync() {
  if (!::FlushFileBuffers(handle_of(handle_))) return last_error();
  return {};
}

std::error_code File::close() {
  if (handle_ == -1) return {};
  const bool closed = ::CloseHandle(handle_of(std::exchange(handle_, -1)));
  return closed ? std::error_code() : last_error();
}

// A lock of every byte there can be. Windows byte-range locks are mandatory: while it is held,
// other handles can neither read nor write the file's bytes (a lock file holds nothing to read).
// The system releases it when the handle closes or the process ends, the latter possibly a moment
// after the process is gone.
Expected<bool, std::error_code> File::try_lock() {
  OVERLAPPED whole{};
  if (::LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &whole)) {
    return true;
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION) return false;
  return unexpected(error_of(e));
}

// ---- names ----

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    // The file itself is renamed, not what a link there points to.
    Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return last_error();
    if (posix_rename(h.get(), to)) return {};
  }
  // Without POSIX semantics (or refused with them): the classic replacing rename, which fails
  // while another handle holds `to` open.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  {
    // Without backup semantics a folder cannot be opened: folders are refused here.
    Handle h(::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return last_error();
    if (posix_delete(h.get())) return {};
  }
  // Without POSIX semantics: the name stays, unusable, until the last handle to the file closes.
  if (!::DeleteFileW(path.c_str())) return last_error();
  return {};
}

std::error_code hard_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (!::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) return last_error();
  return {};
}

std::error_code create_directory(const std::filesystem::path& path, unsigned) {
  // Folders take their rights from their parent on Windows: the permission bits have no meaning.
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return last_error();
  return {};
}

std::error_code remove_empty_folder(const std::filesystem::path& path) {
  // RemoveDirectoryW would remove a link to a folder (a reparse point) itself.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return error_of(ERROR_DIRECTORY);
  }
  if (!::RemoveDirectoryW(path.c_str())) return last_error();
  return {};
}

std::error_code check_write_access(const std::filesystem::path& folder) {
  // Opening the folder for adding and removing entries makes the system check those rights
  // against its security descriptor, for this user, without changing anything in it.
  Handle h(::CreateFileW(folder.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return last_error();
  DWORD flags = 0;
  if (::GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME)) {
    return error_of(ERROR_WRITE_PROTECT);
  }
  return {};
}

// NTFS journals its folder entries and its own metadata: once a rename or removal returns, it
// survives a power cut without a flush of the folder (and folders cannot be flushed from here).
std::error_code sync_folder_of(const std::filesystem::path&) {
  return {};
}

// Flushing a whole volume takes administrator rights; the files themselves are flushed by their
// writers (File::sync) and the entries by the file system's journal.
std::error_code sync_file_system(const std::filesystem::path&) {
  return {};
}

bool is_executable_file(const std::filesystem::path& path) {
  const auto s = platform::status(path);  // not std::filesystem::status, which ADL also finds
  return s && s->kind == FileKind::kRegular;
}

}  // namespace tess::platform

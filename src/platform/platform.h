// What the operating system provides, behind one small interface: open files, renames that
// replace, durable flushes, directory listings, the data directory's lock, processes, the places
// where the program and the player's data live, the user's proxy, priorities and memory.
//
// Two implementations stand side by side: posix/ (Linux) and windows/ (Win32). Nothing outside
// this folder includes an operating system's header. Paths are std::filesystem::path throughout
// (UTF-16 on Windows, never narrowed); files are opened in binary mode, so bytes are never
// translated. Errors are std::error_code values of the system category (errno on Linux,
// GetLastError() on Windows).
//
// Thread-safe in the sense of the operating system's own calls: any function may be called from
// any thread; one File object is used by one thread at a time, except read_at(), which may be
// called from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.h"

namespace tess::platform {

// ---- metadata ----

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// What one metadata query tells of a file.
struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  // Nanoseconds since 1970-01-01 UTC (Windows: its 100 ns file time, converted).
  std::int64_t mtime_ns = 0;
  // The file system that holds it (st_dev; Windows: the volume serial number).
  std::uint64_t device = 0;
};

// The file at `path`, following a symbolic link; none when there is none (or it cannot be
// asked about), with *error set if given.
std::optional<FileStatus> status(const std::filesystem::path& path,
                                 std::error_code* error = nullptr);
// The same without following a final symbolic link (lstat; Windows: the reparse point itself).
std::optional<FileStatus> link_status(const std::filesystem::path& path,
                                      std::error_code* error = nullptr);

// One entry of a directory, with the metadata of the entry itself (a link is not followed).
struct DirectoryEntry {
  std::filesystem::path name;  // the last component only
  FileStatus status;
};

// The entries of `dir` ("." and ".." left out) with their metadata: one listing and, where the
// system's listing does not carry it (Linux), one metadata query per entry. An entry that goes
// away while listed is left out. Fails only when `dir` itself cannot be listed.
Expected<std::vector<DirectoryEntry>, std::error_code> list_directory(
    const std::filesystem::path& dir);

// ---- open files ----

enum class OpenMode {
  // Reading. The file stays readable through this object when its name is replaced or removed
  // meanwhile (Windows: shared for reading, writing and deletion).
  kRead,
  // Writing a new file: fails if the name exists.
  kCreateNew,
  // Writing: created if missing, else emptied.
  kCreateOrTruncate,
  // Writing at the end: created if missing, kept if there.
  kAppend,
  // Writing at the end: created if missing, emptied if there (a log written by several threads,
  // each write landing whole at the end).
  kTruncateAppend,
  // Reading and writing, created if missing, kept if there (a lock file).
  kReadWriteCreate,
};

struct OpenOptions {
  // Refuse a symbolic link as the final component (O_NOFOLLOW, ELOOP; Windows: any reparse point,
  // ERROR_CANT_RESOLVE_FILENAME, which does not compare equal to ELOOP's condition).
  bool no_follow = false;
  // For files created: POSIX permission bits (Windows: only "read-only" when no write bit is set).
  unsigned permissions = 0644;
};

// An open file of the operating system; closed when destroyed. Move-only.
class File {
 public:
  static Expected<File, std::error_code> open(const std::filesystem::path& path, OpenMode mode,
                                              OpenOptions options = {});

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;

  // The open file's own metadata (fstat; GetFileInformationByHandle).
  Expected<FileStatus, std::error_code> status() const;

  // Reads up to `length` bytes at the current position; 0 at the end of the file.
  Expected<std::size_t, std::error_code> read(char* out, std::size_t length);
  // Reads up to `length` bytes at `offset` without moving the position (pread; Windows: an
  // OVERLAPPED offset); 0 at or past the end. Safe from several threads at once.
  // On Windows the read does move the position, to the end of what it read: a File is read
  // either with read() or with read_at(), never with both.
  Expected<std::size_t, std::error_code> read_at(std::uint64_t offset, char* out,
                                                 std::size_t length) const;
  // Writes all of `bytes` (as many calls as it takes). `written`, if given, grows by what was
  // written, also when a later call fails.
  std::error_code write_all(std::string_view bytes, std::uint64_t* written = nullptr);

  // Flushes the file's bytes and metadata to the disk (fsync; FlushFileBuffers).
  std::error_code sync();
  // Closes now and reports what closing reports (a late write error shows up here).
  std::error_code close();

  // Takes an exclusive lock on the whole file without waiting: true when taken, false when
  // another open file (of this or another process) holds it. The lock goes with the file's
  // closing and with the process, however it ends (flock; LockFileEx). On Windows the lock is
  // mandatory: while it is held, other open files can neither read nor write the file's bytes;
  // and the lock of a process that ended may outlive it by a moment.
  Expected<bool, std::error_code> try_lock();

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE; -1 for none
};

// ---- names ----

// Renames `from` to `to`, replacing a file that `to` names, in one step: a reader finds the old
// file or the new one, never neither. On Windows also while another process holds `to` open for
// reading with deletion shared (POSIX rename semantics where the file system has them).
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only if `to` does not exist (renameat2 RENAME_NOREPLACE, or a check
// beforehand where the file system lacks it; MoveFileExW without replacing). EEXIST / the
// system's "already exists" when it does.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Removes the file (not a directory) at `path`. Readers that hold it open keep reading it; on
// Windows the name goes at once where the file system allows (POSIX delete semantics). Success
// when it did not exist is not given: the caller sees "no such file".
std::error_code remove_file(const std::filesystem::path& path);

// A second name `link` for the existing file `target` (link; CreateHardLinkW).
std::error_code hard_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Creates the folder `path` with the POSIX permission bits `permissions`, less the process's
// umask (mkdir; Windows: CreateDirectoryW, the bits ignored). Its parent must exist. Fails with
// EEXIST / the system's "already exists" when anything is at `path`, a folder or a symbolic link
// included: a caller that gets success made the folder itself.
std::error_code create_directory(const std::filesystem::path& path, unsigned permissions = 0755);

// Removes the folder `path` only if it is empty (rmdir; RemoveDirectoryW). Fails, and leaves
// what is there, when it holds anything or is not a folder (a file, or a symbolic link to a
// folder).
std::error_code remove_empty_folder(const std::filesystem::path& path);

// Whether this process may create, rename and remove entries in the folder `folder`: no error
// when it may, else why not (EACCES, EROFS for a read-only file system, EPERM for an immutable
// folder). Nothing is tried: the rights are looked up (access(W_OK | X_OK), for the real user;
// Windows: the folder's access check for adding files and folders and deleting entries, and a
// read-only volume refused), so a change of rights afterwards may still make a change fail.
std::error_code check_write_access(const std::filesystem::path& folder);

// Flushes the entries of the folder holding `path` (a rename or removal in it) to the disk, so
// that they survive a power cut (fsync of the folder). On Windows the file system journals its
// entries itself: nothing to do.
std::error_code sync_folder_of(const std::filesystem::path& path);

// Flushes everything of the file system holding `path` (syncfs; Windows: nothing, as above, the
// files themselves having been flushed by their writers).
std::error_code sync_file_system(const std::filesystem::path& path);

// Whether the permission bits let the owner run the file; Windows: always true for regular files.
bool is_executable_file(const std::filesystem::path& path);

// ---- processes ----

long current_process_id();

// True while a process with the identifier `pid` exists, whoever owns it (kill(pid, 0);
// Windows: OpenProcess and its exit code).
bool process_exists(long pid);

// The running executable (/proc/self/exe; GetModuleFileNameW); none if it cannot be resolved.
std::optional<std::filesystem::path> executable_path();

// Replaces this process with `program` run with `arguments` (the program's own path first), on the
// same standard streams (execv); no other file of this process stays open in it. Returns only on
// failure, with its error. On Windows the new process is started and this one ends with exit
// status 0.
std::error_code replace_process(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments);

// Runs `program` with `arguments` (the first being the program's name) and waits for it to end;
// its standard output and error go nowhere. Its exit status, or none when it could not be run.
std::optional<int> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments);

// Writes all of `bytes` to the process's standard error as they are, line feeds untranslated
// (write(2); Windows: WriteFile on its standard error handle, nothing when it has none, as a
// windowed program started without a console). Errors are ignored: there is nowhere to report them.
void write_standard_error(std::string_view bytes);

// Starts `program` with `arguments` (the first being the program's name) as a process of its own
// and returns without waiting for it: it outlives this process, inherits none of its open files
// and handles, starts in the folder that holds `program`, and its standard streams go nowhere
// (Linux: a grandchild in a session of its own, so that no process has to wait for its end;
// Windows: a detached process, out of this one's job where the job allows it). Success once it
// has started; the error when it could not be (no such program, not runnable).
std::error_code start_detached(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments);

// Whether standard output is a terminal (isatty; Windows: a console).
bool standard_output_is_terminal();

// ---- the player's places ----

// The folder under which this user's application data lives: Linux $XDG_DATA_HOME when it is an
// absolute path, else <home>/.local/share; Windows FOLDERID_LocalAppData. None when unknown.
std::optional<std::filesystem::path> user_data_folder();

// The user's home folder: $HOME, else the account's (getpwuid); Windows FOLDERID_Profile.
std::optional<std::filesystem::path> home_folder();

// A value of the process's environment, or none; read as UTF-16 on Windows.
std::optional<std::string> environment(std::string_view name);

// ---- network ----

// The proxy that the user's settings name for `url`, as libcurl takes it ("http://host:port",
// "socks5h://host:port", ...), or "" for none. Linux: the desktop's settings through GIO's proxy
// resolver; Windows: the per-user Internet settings (WinHttpGetIEProxyConfigForCurrentUser, its
// automatic configuration script through WinHttpGetProxyForUrl). May block.
std::string proxy_for_url(std::string_view url);

// ---- priorities and memory ----

// Gives the calling thread the lowest CPU and disk priority there is (Linux: SCHED_IDLE or nice
// 19, and the idle I/O class; Windows: THREAD_MODE_BACKGROUND_BEGIN, which lowers both).
void lowest_priority_for_this_thread();

// Names the calling thread for debuggers and system monitors (at most 15 bytes on Linux).
void name_this_thread(std::string_view name);

// CPU seconds the thread `native_handle` (std::thread::native_handle()) has used; none if unknown.
std::optional<double> thread_cpu_seconds(std::uintptr_t native_handle);

// Sets the allocator up for bursts of large bodies (glibc: large blocks mapped on their own);
// nothing where the allocator needs nothing. Call once, early.
void tune_allocator();

// Asks the allocator to give pages it holds free back to the system (malloc_trim; Windows:
// HeapCompact of the process heap).
void give_memory_back();

// The process's limit of open files; Windows: its handles, which have no small limit.
std::size_t open_file_limit();

// Raises the soft limit of open files to the hard one (nothing on Windows). Call once, early.
void raise_open_file_limit();

// ---- installing in one step ----

// Swaps the names `a` and `b`, both existing (files or folders), in one step: a reader finds
// each name holding the one or the other, never neither, also after a crash or a power cut once
// the folder is flushed (renameat2 RENAME_EXCHANGE). Fails with "not supported"
// (std::errc::not_supported, or EINVAL where the file system lacks the exchange) and changes
// nothing where the system cannot swap; Windows has no such call and always fails so.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `ec`, from exchange_paths(), says only that the swap is not available here.
bool exchange_unsupported(std::error_code ec);

// While an object of this class lives, the signals that ask the process to end (SIGTERM, SIGINT,
// SIGHUP, as a logout sends) are held: one that arrives meanwhile takes effect, as it would have,
// when the last such object goes. For work that must not be cut short by a polite request to
// end, which is then answered a moment later; a SIGKILL still ends the process at once. Nothing
// on Windows, where the program gets no such signals. One object lives on one thread; several
// may live at once on different threads.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

}  // namespace tess::platform

// Processes, the player's places, thread priorities and memory on Win32.
#include "platform/platform.h"

// <windows.h> (through win32.h) before the headers that build on it.
#include "platform/windows/win32.h"

#include <malloc.h>
#include <pthread.h>
#include <shlobj.h>

#include <algorithm>
#include <thread>
#include <type_traits>

namespace tess::platform {

namespace {

using win32::Handle;
using win32::last_error;
using win32::narrow;
using win32::widen;

// `arguments` as one command line that CommandLineToArgvW, and the C runtime's own parser, split
// back into the same arguments: an argument with a space, tab or quote (or an empty one) is
// quoted; inside quotes, a quote is escaped with a backslash, and backslashes are doubled where
// they come before a quote or the closing quote (elsewhere they stand for themselves). The first
// argument is parsed by other rules (up to the next quote, without escapes): it is quoted whole,
// and a quote in it, which no file name can hold, is left out.
std::wstring command_line_of(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) {
  std::wstring line = L"\"";
  for (wchar_t c : arguments.empty() ? program.native() : widen(arguments.front())) {
    if (c != L'"') line += c;
  }
  line += L'"';
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring arg = widen(arguments[i]);
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

// Starts `program` with its standard streams on the given handles (any of them null: none), and
// only those handles inherited (a listed inheritance, so that no other handle the process made
// inheritable, such as a socket, goes with it). The process and thread handles are the caller's.
Expected<PROCESS_INFORMATION, std::error_code> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& arguments, HANDLE input,
    HANDLE output, HANDLE error, DWORD creation_flags, const wchar_t* directory = nullptr) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {input, output, error}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
    // Listed handles must be inheritable; this process gives up nothing by that.
    if (::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherited.push_back(h);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<std::byte> attributes;
  if (!inherited.empty()) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return unexpected(last_error());
    startup.lpAttributeList = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const auto failure = last_error();
      ::DeleteProcThreadAttributeList(list);
      return unexpected(failure);
    }
    creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring line = command_line_of(program, arguments);
  PROCESS_INFORMATION process{};
  const bool started =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(),
                       creation_flags, nullptr, directory, &startup.StartupInfo, &process);
  const auto failure = last_error();
  if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) return unexpected(failure);
  return process;
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path) folder = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

// ---- processes ----

long current_process_id() {
  return static_cast<long>(::GetCurrentProcessId());
}

// A process that ended is still found while someone holds a handle to it: its exit code tells.
// (One that ended with exit code 259, STILL_ACTIVE's value, would be taken as running.) Refused
// access means a process of another user or a protected one: it exists. An identifier the system
// does not know is refused as an invalid parameter; any other failure is taken as "exists", the
// safe answer for callers that would otherwise remove what the process owns.
bool process_exists(long pid) {
  if (pid <= 0) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return true;
  return code == STILL_ACTIVE;
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Cut short: the name filled the whole buffer.
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// Windows cannot replace a process's image: the new process is started on this one's standard
// streams, and this one ends at once, without running its exit handlers, as an exec would leave
// them unrun.
std::error_code replace_process(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  auto process =
      start_process(program, arguments, ::GetStdHandle(STD_INPUT_HANDLE),
                    ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE), 0);
  if (!process) return process.error();
  ::CloseHandle(process->hThread);
  ::CloseHandle(process->hProcess);
  ::ExitProcess(0);
}

// The program's standard output and error are the null device, its input this process's; a
// console program gets no console window of its own.
std::optional<int> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device.valid()) return std::nullopt;
  auto process = start_process(program, arguments, ::GetStdHandle(STD_INPUT_HANDLE),
                               null_device.get(), null_device.get(), CREATE_NO_WINDOW);
  if (!process) return std::nullopt;
  Handle thread(process->hThread);
  Handle child(process->hProcess);
  DWORD code = 0;
  if (::WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(child.get(), &code)) {
    return std::nullopt;
  }
  return static_cast<int>(code);
}

void write_standard_error(std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(out, bytes.data(), piece, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// No standard handles: a GUI program gets none, a console program no console. A job that does
// not allow breaking away refuses the start with ERROR_ACCESS_DENIED: the process then stays in
// it (a job that ends its processes with its last handle is rare outside sandboxes).
std::error_code start_detached(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) {
  const std::wstring folder = program.parent_path().native();
  const wchar_t* directory = folder.empty() ? nullptr : folder.c_str();
  constexpr DWORD kDetached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto process = start_process(program, arguments, nullptr, nullptr, nullptr,
                               kDetached | CREATE_BREAKAWAY_FROM_JOB, directory);
  if (!process && process.error().value() == ERROR_ACCESS_DENIED) {
    process = start_process(program, arguments, nullptr, nullptr, nullptr, kDetached, directory);
  }
  if (!process) return process.error();
  ::CloseHandle(process->hThread);
  ::CloseHandle(process->hProcess);
  return {};
}

bool standard_output_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// ---- the player's places ----

std::optional<std::filesystem::path> user_data_folder() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> home_folder() {
  return known_folder(FOLDERID_Profile);
}

// The process's own environment block (GetEnvironmentVariableW), not the C runtime's copy of it,
// which changes made through the system do not reach.
std::optional<std::string> environment(std::string_view name) {
  const std::wstring wide_name = widen(name);
  if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos) return std::nullopt;
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is also the length of a value that is set but empty.
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the value did not fit
  }
}

// ---- priorities and memory ----

// Background mode lowers the thread's CPU, I/O and memory priorities together; where it is not
// had (Wine), the idle CPU priority is the lowest there is.
void lowest_priority_for_this_thread() {
  if (::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) return;
  constexpr DWORD kAlreadyBackground = 400;  // ERROR_THREAD_MODE_ALREADY_BACKGROUND
  if (::GetLastError() == kAlreadyBackground) return;
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

// SetThreadDescription (Windows 10 1607) is looked up at run time: MinGW's headers lack it.
void name_this_thread(std::string_view name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description =
      reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const std::wstring wide = widen(name);
  set_description(::GetCurrentThread(), wide.c_str());
}

// With MinGW's POSIX threads, std::thread's native handle is a winpthreads pthread_t, whose
// Win32 thread handle pthread_gethandle gives.
std::optional<double> thread_cpu_seconds(std::uintptr_t native_handle) {
  static_assert(std::is_same_v<std::thread::native_handle_type, pthread_t>);
  HANDLE thread = ::pthread_gethandle(static_cast<pthread_t>(native_handle));
  if (!thread) return std::nullopt;
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetThreadTimes(thread, &created, &ended, &kernel, &user)) return std::nullopt;
  const auto intervals = [](FILETIME t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (intervals(kernel) + intervals(user)) * 1e-7;
}

// The Windows heap needs no setting up for large blocks: it maps those of its own already.
void tune_allocator() {}

// The C runtime's heap (msvcrt keeps one of its own) and the process heap.
void give_memory_back() {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

// The limit of a process's handle table: 2^24 handles.
std::size_t open_file_limit() {
  return std::size_t{1} << 24;
}

void raise_open_file_limit() {}

}  // namespace tess::platform

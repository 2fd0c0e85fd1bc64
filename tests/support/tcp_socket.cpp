/*
 * Implements TcpSocket over POSIX sockets or Winsock, with the simpler platform differences kept
 * in a few helpers and the rest in branches inside the methods. listen, connect and accept each
 * create a native socket and hand it to a TcpSocket, which owns it until close() or a move. The
 * handle is stored as an integer, with -1 for none, and that value alone decides valid(). To stop
 * a socket another thread is blocked on, call interrupt() first, let that thread finish, and only
 * then close() it.
 */
#include "tcp_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tess::test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
const Native kNone = INVALID_SOCKET;

// Winsock, started once for the process and never stopped (other users may need it to the end).
void start_winsock() {
  // A static local is initialized once even when several threads arrive together, so each new
  // socket can call this freely.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int last_error() {
  return ::WSAGetLastError();
}

// Sockets are created as socket() creates them (overlapped, so that a blocked call can be
// cancelled from another thread), but not inheritable.
Native new_socket() {
  start_winsock();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_native(Native s) {
  ::closesocket(s);
}

int set_option(Native s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
#else
using Native = int;
constexpr Native kNone = -1;

int last_error() {
  return errno;
}

Native new_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void close_native(Native s) {
  ::close(s);
}

int set_option(Native s, int level, int name, int value) {
  return ::setsockopt(s, level, name, &value, sizeof value);
}
#endif

Native native(std::intptr_t handle) {
  return static_cast<Native>(handle);
}

// Address and port go in network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90 on
// any machine.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::string error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

TcpSocket TcpSocket::listen(int port, int backlog, bool reuse_address) {
  const Native s = new_socket();
  if (s == kNone) {
    throw std::runtime_error(
        fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error_text(last_error())));
  }
#ifndef _WIN32
  if (reuse_address) set_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
#else
  (void)reuse_address;
#endif
  sockaddr_in address = loopback(port);
  // getsockname reads the length as the room available and overwrites it, so it must be set
  // beforehand.
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before closing, which may overwrite the error that the message has to name.
    const int error = last_error();
    close_native(s);
    throw std::runtime_error(
        fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error_text(error)));
  }
  TcpSocket listener(static_cast<std::intptr_t>(s));
  // Windows needs this mark: interrupt() has to close a listener but only shuts down a connection.
  listener.listening_ = true;
  return listener;
}

TcpSocket TcpSocket::connect(std::string_view host, int port, int receive_buffer) {
  sockaddr_in address = loopback(port);
  const std::string numeric = host == "localhost" ? "127.0.0.1" : std::string(host);
  const Native s = new_socket();
  if (s == kNone) return {};
  // Must come before connect, because the TCP window scale is settled in the handshake and depends
  // on the buffer size.
  if (receive_buffer > 0) (void)set_option(s, SOL_SOCKET, SO_RCVBUF, receive_buffer);
  // Overwrites the loopback address set above, leaving only family and port from it. Host names
  // other than "localhost" are not looked up: inet_pton refuses them and the result is an invalid
  // socket.
  if (::inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close_native(s);
    return {};
  }
  return TcpSocket(static_cast<std::intptr_t>(s));
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(other.handle_), listening_(other.listening_), closed_(other.closed_) {
  // Leaves the source without a handle, so its destructor does not close the socket that now
  // belongs here.
  other.handle_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // Releases the socket held so far, which would otherwise leak once handle_ is overwritten.
    close();
    handle_ = other.handle_;
    listening_ = other.listening_;
    closed_ = other.closed_;
    other.handle_ = -1;
  }
  return *this;
}

TcpSocket::~TcpSocket() {
  close();
}

bool TcpSocket::valid() const {
  return handle_ != -1;
}

int TcpSocket::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

TcpSocket TcpSocket::accept() {
  for (;;) {
#ifdef _WIN32
    const Native s = ::accept(native(handle_), nullptr, nullptr);
    if (s == kNone) {
      // A connection reset before it was taken passes; anything else, interrupt() included
      // (which closes the listener), ends the accepting.
      if (last_error() == WSAECONNRESET) continue;
      return {};
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
    // The close-on-exec flag is asked for again here, since on Linux an accepted socket does not
    // take it over from the listener.
    const Native s = ::accept4(native(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (s == kNone) {
      // A signal, or a client that gave up while still queued, says nothing about the listener, so
      // the loop waits for the next connection.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return {};  // shut down
    }
#endif
    // Small writes then leave at once instead of waiting for earlier data to be acknowledged,
    // which would distort timings.
    set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
    return TcpSocket(static_cast<std::intptr_t>(s));
  }
}

std::ptrdiff_t TcpSocket::receive(char* out, std::size_t size) {
  for (;;) {
#ifdef _WIN32
    const int got = ::recv(native(handle_), out, static_cast<int>(size), 0);
#else
    const ssize_t got = ::recv(native(handle_), out, size, 0);
    if (got < 0 && errno == EINTR) continue;
#endif
    return got < 0 ? -1 : static_cast<std::ptrdiff_t>(got);
  }
}

std::ptrdiff_t TcpSocket::send_some(std::string_view bytes) {
  for (;;) {
#ifdef _WIN32
    const int sent = ::send(native(handle_), bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    const ssize_t sent = ::send(native(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
#endif
    return sent < 0 ? -1 : static_cast<std::ptrdiff_t>(sent);
  }
}

// Repeats until the kernel has taken everything: if 4 of 10 bytes go in the first call, the next
// one offers the remaining 6. Empty input succeeds without touching the socket. After a failure,
// part of the bytes may already be sent.
bool TcpSocket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t sent = send_some(bytes);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool TcpSocket::closed_by_peer(std::chrono::milliseconds wait) {
  // A fixed deadline: a peer that keeps sending data cannot stretch the wait, as each round gets
  // only the time left.
  const auto until = std::chrono::steady_clock::now() + wait;
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout makes poll wait without limit. With 0 the socket is
    // still checked once.
    const auto ready = readable({this}, std::max(left, std::chrono::milliseconds(0)));
    if (ready.empty() || !ready[0]) return false;
#ifdef _WIN32
    // Without blocking: what is readable may be gone by the time it is read.
    u_long on = 1, off = 0;
    ::ioctlsocket(native(handle_), FIONBIO, &on);
    const int n = ::recv(native(handle_), sink, sizeof sink, 0);
    const int error = last_error();
    ::ioctlsocket(native(handle_), FIONBIO, &off);
    if (n == 0 || (n < 0 && error != WSAEWOULDBLOCK)) return true;
#else
    // Received bytes are thrown away, so call this only when they no longer matter. Not blocking
    // here keeps the deadline in force even if nothing is left to read.
    const ssize_t n = ::recv(native(handle_), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
#endif
  }
}

// Leaves handle_ unchanged, so the owning thread can still see a valid socket and must close() it
// later. On POSIX the descriptor also stays reserved, so a blocked thread cannot end up on an
// unrelated file that was given the same number.
void TcpSocket::interrupt() {
  if (!valid()) return;
#ifdef _WIN32
  if (listening_) {
    // Shutting a listener down does not wake its accept on Windows; closing it does.
    if (!closed_) close_native(native(handle_));
    // Tells close() that the native handle is gone; closing it twice could hit a newer socket with
    // the same value.
    closed_ = true;
    return;
  }
  ::shutdown(native(handle_), SD_BOTH);
  // A receive or send blocked in another thread ends with its cancelled I/O.
  ::CancelIoEx(reinterpret_cast<HANDLE>(native(handle_)), nullptr);
#else
  ::shutdown(native(handle_), SHUT_RDWR);
#endif
}

void TcpSocket::close() {
  if (!valid()) return;
#ifdef _WIN32
  if (!closed_) close_native(native(handle_));
#else
  close_native(native(handle_));
#endif
  // Makes a second close(), or the destructor after it, do nothing.
  handle_ = -1;
  closed_ = false;
}

std::vector<bool> TcpSocket::readable(const std::vector<const TcpSocket*>& sockets,
                                      std::chrono::milliseconds timeout) {
#ifdef _WIN32
  std::vector<WSAPOLLFD> polled;
  for (const TcpSocket* s : sockets) polled.push_back({native(s->handle_), POLLRDNORM, 0});
  const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                          static_cast<INT>(timeout.count()));
#else
  std::vector<pollfd> polled;
  // One entry per socket in the caller's order, which is what lets the result be read by position.
  // On POSIX, poll skips an invalid socket's negative descriptor, so its place reads false.
  for (const TcpSocket* s : sockets) polled.push_back({native(s->handle_), POLLIN, 0});
  const int n = ::poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
#endif
  if (n < 0) return {};
  std::vector<bool> ready;
  // POLLHUP and POLLERR are reported without being asked for. They count as ready because a read
  // then returns at once, with the end of the stream or the error.
  for (const auto& p : polled) ready.push_back((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  return ready;
}

}  // namespace tess::test

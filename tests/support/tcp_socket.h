// TCP sockets on 127.0.0.1 in blocking calls, for the tests' own servers and clients: the BSD
// sockets of Linux or Winsock, behind one small class. Sockets are never inherited by started
// programs, and writing to a connection the peer closed fails instead of raising SIGPIPE.
//
// A socket is used by one thread at a time, except interrupt(), which another thread may call
// while one is blocked on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tess::test {

class TcpSocket {
 public:
  // A socket listening on 127.0.0.1:`port` (0: an ephemeral port). With `reuse_address` a fixed
  // port can be taken again at once after an earlier listener's connections closed
  // (SO_REUSEADDR; Windows: its default, which refuses a port that is being listened on). Throws
  // std::runtime_error, naming the port and the error, when it cannot listen.
  static TcpSocket listen(int port, int backlog, bool reuse_address);
  // A connection to `host` (a dotted IPv4 address, or "localhost" for 127.0.0.1) at `port`. With
  // receive_buffer > 0 the socket's receive buffer is set to that many bytes before it connects.
  // An invalid socket when the connection is refused or no socket can be had.
  static TcpSocket connect(std::string_view host, int port, int receive_buffer = 0);

  TcpSocket() = default;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  bool valid() const;
  // The port this socket is bound to; 0 if it cannot be told.
  int local_port() const;

  // The next connection, with Nagle's delay off; invalid once interrupt() was called or on an
  // error that does not pass (one that does, like a connection reset before it was accepted, is
  // waited out).
  TcpSocket accept();
  // Up to `size` bytes into `out`: their count, 0 at the end of the stream, -1 on an error
  // (a reset, or interrupt()).
  std::ptrdiff_t receive(char* out, std::size_t size);
  // Sends all of `bytes`; false if the connection fails first.
  bool send_all(std::string_view bytes);
  // Sends `bytes` in one call: the count taken (possibly fewer), or -1 on an error.
  std::ptrdiff_t send_some(std::string_view bytes);

  // Whether the peer has closed the connection (end of stream or reset), taking whatever bytes
  // wait meanwhile; false when it is still open after `wait`.
  bool closed_by_peer(std::chrono::milliseconds wait);

  // Ends both directions and wakes every call blocked on this socket in another thread, which
  // then fails, as do later calls. The socket itself stays allocated until close().
  void interrupt();
  void close();

  // Waits up to `timeout` until one of `sockets` has something to read (bytes, the end of the
  // stream or an error); which ones, by position. Empty when the wait itself fails.
  static std::vector<bool> readable(const std::vector<const TcpSocket*>& sockets,
                                    std::chrono::milliseconds timeout);

 private:
  explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor, or a SOCKET; -1 for none
  bool listening_ = false;
  bool closed_ = false;  // Windows: interrupt() closed the listener already
};

}  // namespace tess::test

// A forwarding HTTP proxy on 127.0.0.1 for tests of the program's proxy settings.
//
// Takes requests in the absolute form a client sends to a proxy ("GET http://host:port/path
// HTTP/1.1"), records their method and URL, and passes each on to its server in origin form with
// "connection: close", one request per connection, then relays the answer back whole. Only http
// URLs are forwarded; anything else (CONNECT included) is answered 501.
//
// Thread-safe. Destruction closes the listening socket and joins every thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp_socket.h"

namespace tess::test {

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // "<method> <absolute URL>" of every request received, in order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(TcpSocket client);

  TcpSocket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
};

}  // namespace tess::test

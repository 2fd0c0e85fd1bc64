/*
 * A plain HTTP forward proxy on a loopback port that notes the method and URL of the requests it
 * gets. One thread accepts connections and starts a thread for each, where serve() reads the head,
 * rewrites it for the target server and relays bytes until a side closes. mu_ guards the request
 * list and the worker list, which these threads share, and stopping_ ends their loops.
 */
#include "forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tess::test {

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error result; the default signal would end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton reads numeric addresses only and no names are looked up, so any other host name
  // fails and the client gets a 502.
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, numeric.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ForwardProxy::ForwardProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so bind picks a free one and getsockname reads it back into addr.
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  // The flag is set before the shutdown wakes accept4, so the loop sees it and returns. After the
  // join no worker can be added.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // The threads are joined without holding mu_, because serve() needs it to note its request and
    // the join could otherwise wait forever.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void ForwardProxy::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void ForwardProxy::serve(int client) {
  // The request's head.
  std::string head;
  char buffer[16 * 1024];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || stopping_) {
      ::close(client);
      return;
    }
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Bytes after the blank line are the start of the body and are kept for forwarding. The head
  // keeps the line break of its last field, so the field loop below finds one on every line.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);

  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1);
  // With fewer than two spaces sp1 equals sp2, the URL stays empty and the request is answered
  // with 501, as is CONNECT.
  const std::string url = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  {
    std::lock_guard lk(mu_);
    requests_.push_back(method + " " + url);
  }
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) {
    send_all(client,
             "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  const auto path_at = url.find('/', kHttp.size());
  const std::string authority = url.substr(kHttp.size(), path_at - kHttp.size());
  const std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));

  // The head in origin form, without the client's own connection fields.
  std::string forwarded = method + " " + path + line.substr(sp2) + "\r\n";
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto next = head.find("\r\n", at);
    const std::string field = head.substr(at, next - at);
    at = next + 2;
    const std::string name = field.substr(0, field.find(':'));
    if (strcasecmp(name.c_str(), "connection") == 0 ||
        strcasecmp(name.c_str(), "proxy-connection") == 0) {
      continue;
    }
    forwarded += field + "\r\n";
  }
  // Asking the server to close after its answer is what lets the relay below see the end, as it
  // does not parse lengths.
  forwarded += "connection: close\r\n\r\n" + rest;

  int server = connect_to(host, port);
  if (server < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  // Relays both ways until the server ends its answer.
  bool ok = send_all(server, forwarded);
  while (ok && !stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The 200 ms limit lets the loop notice stopping_ while both sides are silent.
    if (::poll(p, 2, 200) < 0) break;
    // POLLHUP is included so that a closed side reaches recv(), which returns 0 and ends the
    // relay.
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      ok = send_all(server, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      ok = send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace tess::test

#include "forward_proxy.h"

#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace tess::test {

ForwardProxy::ForwardProxy() {
  try {
    listener_ = TcpSocket::listen(0, 64, /*reuse_address=*/false);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("proxy: ") + e.what());
  }
  port_ = listener_.local_port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  listener_.interrupt();
  acceptor_.join();
  listener_.close();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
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
    TcpSocket client = listener_.accept();
    if (!client.valid()) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, c = std::move(client)]() mutable { serve(std::move(c)); });
  }
}

void ForwardProxy::serve(TcpSocket client) {
  // The request's head.
  std::string head;
  char buffer[16 * 1024];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const auto ready = TcpSocket::readable({&client}, std::chrono::milliseconds(5000));
    if (ready.empty() || !ready[0] || stopping_) return;
    const std::ptrdiff_t n = client.receive(buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);

  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1);
  const std::string url = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  {
    std::lock_guard lk(mu_);
    requests_.push_back(method + " " + url);
  }
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) {
    client.send_all(
        "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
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
    if (iequals(name, "connection") || iequals(name, "proxy-connection")) continue;
    forwarded += field + "\r\n";
  }
  forwarded += "connection: close\r\n\r\n" + rest;

  TcpSocket server = TcpSocket::connect(host, port);
  if (!server.valid()) {
    client.send_all("HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    return;
  }
  // Relays both ways until the server ends its answer.
  bool ok = server.send_all(forwarded);
  while (ok && !stopping_) {
    const auto ready = TcpSocket::readable({&client, &server}, std::chrono::milliseconds(200));
    if (ready.empty()) break;
    if (ready[0]) {
      const std::ptrdiff_t n = client.receive(buffer, sizeof buffer);
      if (n <= 0) break;
      ok = server.send_all(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (ready[1]) {
      const std::ptrdiff_t n = server.receive(buffer, sizeof buffer);
      if (n <= 0) break;
      ok = client.send_all(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace tess::test

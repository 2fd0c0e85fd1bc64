// tess-devserver: a small HTTP server for local play, demos and tests. It serves a tree written by
// tess-publish as the game server would, and answers a few "/api/" endpoints that the demo game
// uses. Not for production: no TLS, no limits, scores kept in memory.
//
// Static files: the request path is percent-decoded (as nginx does) and mapped below --root; a
// ".." segment or a NUL byte is refused with 400; "/" serves index.html; the content type comes
// from the desktop client's own table; stamped asset URLs ("/assets/v1/s.{stamp}/...") are sent
// as cacheable for good, everything else as "no-cache". GET and HEAD only (405 otherwise).
// Text files (scripts, pages, style sheets, JSON, SVG) are sent compressed with brotli or gzip when
// the client accepts it; each file's compressed body is made once and kept until its bytes change,
// so a large script costs its compression only at its first request (not when a range is asked).
//
// API (JSON answers):
//   /api/echo     any method: {"method","target","content_type","body"} of the request
//   /api/score    POST {"level":N,"moves":M} -> {"ok":true,"best":B} (fewest moves of that level);
//                 GET -> {"scores":[{"level","moves"}...],"best":{"N":B,...}}
//   /api/loaded   POST any JSON value (the demo's load report) -> {"ok":true};
//                 GET -> {"reports":[...]} in arrival order
//
// Each request is logged on one line on standard output: method, target, status, body bytes (as
// sent, compressed or not) and milliseconds. The first line is "listening on http://ADDRESS:PORT".
#include <brotli/encode.h>
#include <fmt/core.h>
#include <httplib.h>
#include <signal.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/protocol.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kUsage = R"(usage: tess-devserver --root DIR [--port N] [--bind ADDRESS]

Serves a tree written by tess-publish over plain HTTP, with a small "/api/" for the demo game
(/api/echo, /api/score, /api/loaded), and logs each request on one line.

  --root DIR        the published tree to serve
  --port N          the port (default 8080; 0 picks a free one, printed at start)
  --bind ADDRESS    the address to listen on (default 127.0.0.1)

For local play, demos and tests only; not for production. In production serve the tree with a
real web server or a CDN (nginx, Caddy, a storage bucket) and run your own backend for "/api/".
)";

// In-memory state of the API endpoints.
class ApiState {
 public:
  // Records a score; returns the fewest moves recorded for its level.
  long long add_score(long long level, long long moves) {
    std::lock_guard lock(mu_);
    scores_.push_back({{"level", level}, {"moves", moves}});
    auto [it, inserted] = best_.try_emplace(level, moves);
    if (!inserted && moves < it->second) it->second = moves;
    return it->second;
  }

  Json scores() const {
    std::lock_guard lock(mu_);
    Json best = Json::object();
    for (const auto& [level, moves] : best_) best[std::to_string(level)] = moves;
    return {{"scores", scores_}, {"best", best}};
  }

  void add_report(Json report) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
  }

  Json reports() const {
    std::lock_guard lock(mu_);
    return {{"reports", reports_}};
  }

 private:
  mutable std::mutex mu_;
  Json scores_ = Json::array();
  std::map<long long, long long> best_;
  Json reports_ = Json::array();
};

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, std::string_view message) {
  reply_json(res, status, {{"ok", false}, {"error", message}});
}

void reply_text(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(message), std::string(tess::kPlainTextType));
}

void handle_api(const httplib::Request& req, httplib::Response& res, ApiState& state) {
  const std::string& path = req.path;
  if (path == "/api/echo") {
    reply_json(res, 200,
               {{"method", req.method},
                {"target", req.target},
                {"content_type", req.get_header_value("Content-Type")},
                {"body", req.body}});
    return;
  }
  if (path == "/api/score") {
    if (req.method == "GET") return reply_json(res, 200, state.scores());
    if (req.method != "POST") return reply_error(res, 405, "use GET or POST");
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("level") || !body.contains("moves") ||
        !body["level"].is_number_integer() || !body["moves"].is_number_integer() ||
        body["level"].get<long long>() < 1 || body["moves"].get<long long>() < 0) {
      return reply_error(res, 400, "expected {\"level\": N >= 1, \"moves\": M >= 0}");
    }
    const long long best =
        state.add_score(body["level"].get<long long>(), body["moves"].get<long long>());
    return reply_json(res, 200, {{"ok", true}, {"best", best}});
  }
  if (path == "/api/loaded") {
    if (req.method == "GET") return reply_json(res, 200, state.reports());
    if (req.method != "POST") return reply_error(res, 405, "use GET or POST");
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return reply_error(res, 400, "the body is not JSON");
    state.add_report(std::move(body));
    return reply_json(res, 200, {{"ok", true}});
  }
  reply_error(res, 404, "no such endpoint");
}

enum class Coding { kIdentity, kBrotli, kGzip };

// The coding to send a body of `content_type` in for a request's Accept-Encoding: brotli before
// gzip, only for text, and none for a coding the client lists with q=0.
Coding coding_for(const httplib::Request& req, std::string_view content_type) {
  const bool text = content_type.starts_with("text/") ||
                    content_type.starts_with("application/json") ||
                    content_type.starts_with("application/xml") ||
                    content_type.starts_with("image/svg+xml");
  if (!text || req.has_header("Range")) return Coding::kIdentity;
  bool br = false, gzip = false;
  const std::string header = req.get_header_value("Accept-Encoding");  // a copy: keep it alive
  std::string_view accept = header;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    const std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string zero(params);
    std::erase(zero, ' ');
    if (zero == "q=0" || zero == "q=0.0" || zero == "q=0.00" || zero == "q=0.000") continue;
    br = br || name == "br";
    gzip = gzip || name == "gzip";
  }
  return br ? Coding::kBrotli : gzip ? Coding::kGzip : Coding::kIdentity;
}

// Quality 5 of 11: within a few percent of the best size for scripts, at a small fraction of the
// time (quality 11 takes about 20 s for a 1.2 MB script on a busy machine).
constexpr int kBrotliQuality = 5;

std::optional<std::string> brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> gzip(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// The compressed bodies made so far, per file: made at a file's first request in a coding and
// kept while the file holds the same bytes. Requests for one file wait for its one compression;
// other files are served meanwhile.
class CompressedBodies {
 public:
  // The body of `bytes` (the file at `path` now) in `coding`; none when compressing failed.
  std::shared_ptr<const std::string> get(const fs::path& path, const std::string& bytes,
                                         Coding coding) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[path.string()];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    std::lock_guard lock(entry->mu);
    if (entry->bytes != bytes) {
      entry->bytes = bytes;
      entry->brotli.reset();
      entry->gzip.reset();
    }
    auto& body = coding == Coding::kBrotli ? entry->brotli : entry->gzip;
    if (!body) {
      auto made = coding == Coding::kBrotli ? brotli(bytes) : gzip(bytes);
      if (!made) return nullptr;
      body = std::make_shared<const std::string>(std::move(*made));
    }
    return body;
  }

 private:
  struct Entry {
    std::mutex mu;
    std::string bytes;  // what the file held when its bodies were made
    std::shared_ptr<const std::string> brotli, gzip;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// The file below `root` that a decoded request path names, or none for a path that must be
// refused (a ".." segment, a NUL byte).
std::optional<fs::path> file_for(const fs::path& root, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::string rel;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!rel.empty()) rel.push_back('/');
      rel.append(segment);
    }
    start = end + 1;
  }
  return rel.empty() ? root / "index.html" : root / rel;
}

void handle_file(const httplib::Request& req, httplib::Response& res, const fs::path& root,
                 CompressedBodies& compressed) {
  auto file = file_for(root, req.path);
  if (!file) return reply_text(res, 400, "bad path");
  std::error_code ec;
  if (fs::is_directory(*file, ec)) *file /= "index.html";
  std::ifstream in(*file, std::ios::binary);
  if (!fs::is_regular_file(*file, ec) || !in) return reply_text(res, 404, "not found");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const bool stamped = req.path.starts_with("/assets/v1/s.");
  // Status left to the library: 200, or 206 with the part a Range header asks for.
  res.set_header("Cache-Control", stamped ? std::string(tess::kImmutable) : "no-cache");
  const std::string type(tess::content_type_for(file->filename().string()));
  std::string body = bytes.str();
  const Coding coding = coding_for(req, type);
  // The library would compress a text body again on every request (brotli at its slowest
  // setting: seconds for a large script). The coding is chosen here, so it must not see what the
  // client accepts; the request object is the library's own, not const, for this one handler.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  if (coding == Coding::kIdentity) return res.set_content(std::move(body), type);
  res.set_header("Vary", "Accept-Encoding");
  auto coded = compressed.get(*file, body, coding);
  if (!coded) return res.set_content(std::move(body), type);  // sent as it is
  res.set_header("Content-Encoding", coding == Coding::kBrotli ? "br" : "gzip");
  res.set_content(*coded, type);
}

thread_local std::chrono::steady_clock::time_point request_start;

}  // namespace

int main(int argc, char** argv) {
  std::string root_arg;
  std::string bind = "127.0.0.1";
  int port = 8080;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if ((arg == "--root" || arg == "--port" || arg == "--bind") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--root") {
        root_arg = value;
      } else if (arg == "--bind") {
        bind = value;
      } else {
        try {
          std::size_t used = 0;
          port = std::stoi(value, &used);
          if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range(value);
        } catch (const std::exception&) {
          fmt::print(stderr, "tess-devserver: invalid port \"{}\"\n{}", value, kUsage);
          return 2;
        }
      }
      continue;
    }
    fmt::print(stderr, "tess-devserver: unknown or incomplete argument \"{}\"\n{}", arg, kUsage);
    return 2;
  }
  if (root_arg.empty()) {
    fmt::print(stderr, "tess-devserver: --root is required\n{}", kUsage);
    return 2;
  }
  std::error_code ec;
  const fs::path root = fs::absolute(root_arg, ec);
  if (!fs::is_directory(root, ec)) {
    fmt::print(stderr, "tess-devserver: {} is not a directory\n", root_arg);
    return 1;
  }

  // Stop cleanly on SIGINT and SIGTERM: the signals are taken by one thread of ours, so every
  // server thread (which inherits this mask) runs undisturbed.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ApiState state;
  CompressedBodies compressed;
  std::mutex log_mu;
  httplib::Server server;
  // Header fields and body leave in separate writes; without this every answer after the first on
  // a connection waits for the client's delayed acknowledgement (about 40 ms).
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    // A request refused before routing (unreadable) has no start time of its own.
    const bool timed = request_start != std::chrono::steady_clock::time_point{};
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_start)
            .count();
    request_start = {};
    std::lock_guard lock(log_mu);
    fmt::print("{} {} {} {} {}\n", req.method, req.target, res.status, res.body.size(),
               timed ? fmt::format("{:.1f}ms", ms) : std::string("-"));
    std::fflush(stdout);
  });
  const auto api = [&](const httplib::Request& req, httplib::Response& res) {
    handle_api(req, res, state);
  };
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    reply_text(res, 405, "method not allowed");
  };
  const std::string api_pattern = R"(/api/.*)";
  server.Get(api_pattern, api);
  server.Post(api_pattern, api);
  server.Put(api_pattern, api);
  server.Patch(api_pattern, api);
  server.Delete(api_pattern, api);
  server.Options(api_pattern, api);
  server.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    handle_file(req, res, root, compressed);
  });
  server.Post(R"(.*)", not_allowed);
  server.Put(R"(.*)", not_allowed);
  server.Patch(R"(.*)", not_allowed);
  server.Delete(R"(.*)", not_allowed);
  server.Options(R"(.*)", not_allowed);

  // Address reuse only. The library's default adds port sharing, which lets a second server bind
  // the same port unnoticed and keeps the port from any later server that does not share it for
  // as long as this one's closed connections linger.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int actual_port = port;
  if (port == 0) {
    actual_port = server.bind_to_any_port(bind);
  } else if (!server.bind_to_port(bind, port)) {
    actual_port = -1;
  }
  if (actual_port <= 0) {
    fmt::print(stderr, "tess-devserver: cannot listen on {} port {}\n", bind, port);
    return 1;
  }
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  fmt::print("listening on http://{}:{}\n", host, actual_port);
  std::fflush(stdout);
  fmt::print(stderr,
             "tess-devserver: serving {} (for local play and tests only; not for production)\n",
             root.string());

  std::atomic<bool> signalled = false;
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    signalled = true;
    server.stop();
  });
  const bool clean = server.listen_after_bind();
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the signal thread
  stopper.join();
  return clean || signalled ? 0 : 1;
}

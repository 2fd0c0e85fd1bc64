// FetchError: how a request to a server failed, for every fetch of the program (the game
// server's through Net, other servers' through BlockingHttpClient). A plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tess {

// The error of every fetch operation.
class FetchError {
 public:
  enum class Kind {
    Status,   // an HTTP status code the operation does not accept
    Message,  // anything else, described by a text
  };

  static FetchError status(int code) { return FetchError(Kind::Status, code, {}); }
  static FetchError message(std::string text) {
    return FetchError(Kind::Message, 0, std::move(text));
  }

  Kind kind() const { return kind_; }
  // REQUIRES: kind() == Kind::Status.
  int code() const { return code_; }
  // What callers log and show: "HTTP {code}" for a status, the text itself for a message.
  std::string text() const {
    if (kind_ == Kind::Status) return "HTTP " + std::to_string(code_);
    return message_;
  }

 private:
  FetchError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

// The error text of a request that a redirect would have taken from https to another protocol.
inline constexpr std::string_view kRefusedRedirect =
    "redirect refused: it leads from https to an unencrypted URL";

}  // namespace tess

// config_document: the build's own config.json rewritten for the desktop. The first byte chooses
// the server origin (including one that is not well-formed UTF-8), the rest is the build's file;
// an input of one byte stands for a build without config.json. Properties: the result is always
// one JSON value; for an object, the four members the desktop sets carry its values; a document
// that is not JSON gives the same result as no document; rewriting a result changes nothing.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/config.h"
#include "fuzz_support.h"
#include "game/protocol.h"
#include "base/utf8.h"

namespace {

constexpr std::string_view kOrigins[] = {"https://play.tessary.game", "http://127.0.0.1:47613",
                                         "https://ex\xff.test"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view origin = kOrigins[data[0] % std::size(kOrigins)];
  std::optional<tess::Bytes> build_config;
  if (size > 1) build_config = tess::Bytes(tess::fuzz::as_text(data + 1, size - 1));

  const tess::Bytes result = tess::config_document(origin, build_config);
  auto parsed = nlohmann::json::parse(result, nullptr, /*allow_exceptions=*/false);
  TESS_FUZZ_REQUIRE(!parsed.is_discarded());

  auto input = build_config
                   ? nlohmann::json::parse(*build_config, nullptr, /*allow_exceptions=*/false)
                   : nlohmann::json::object();
  if (input.is_discarded()) {
    TESS_FUZZ_REQUIRE(result == tess::config_document(origin, std::nullopt));
  }
  if (input.is_discarded() || input.is_object()) {
    TESS_FUZZ_REQUIRE(parsed.is_object());
    const std::string ws = tess::websocket_origin(origin);
    if (tess::utf8::is_valid(ws)) TESS_FUZZ_REQUIRE(parsed["gatewayUrl"] == ws + "/ws");
    TESS_FUZZ_REQUIRE(parsed["assetBase"] == "/assets/v1");
    TESS_FUZZ_REQUIRE(parsed["serverName"] == tess::config::kProductName);
    TESS_FUZZ_REQUIRE(parsed["desktop"] ==
                      nlohmann::json::object({{"version", tess::config::kVersion}}));
    if (input.is_object()) TESS_FUZZ_REQUIRE(parsed.size() >= input.size());
  } else {
    TESS_FUZZ_REQUIRE(parsed.type() == input.type() || (parsed.is_number() && input.is_number()) ||
                      parsed.is_null());
  }
  TESS_FUZZ_REQUIRE(tess::config_document(origin, result) == result);
  return 0;
}

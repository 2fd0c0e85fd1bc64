// The strict JSON readers of the program's records: client.json's Files, the asset manifest's
// Index and Shard, and seed.json's Seed. The first byte chooses the reader, the rest is the
// document. Properties: a reader never throws; a document it accepts is written back by the
// matching writer (which must succeed: every text a reader keeps is well-formed UTF-8), that text
// is read again to the same record, and writing is then a fixed point.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "game/client.h"
#include "fuzz_support.h"
#include "game/manifest.h"
#include "game/seed.h"
#include "base/utf8.h"

namespace {

template <class Record, class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  std::string reason;
  std::optional<Record> record = parse(text, &reason);
  if (!record) {
    TESS_FUZZ_REQUIRE(!reason.empty());
    return;
  }
  std::optional<std::string> written = write(*record);
  TESS_FUZZ_REQUIRE(written.has_value());
  TESS_FUZZ_REQUIRE(tess::utf8::is_valid(*written));
  std::optional<Record> again = parse(*written, nullptr);
  TESS_FUZZ_REQUIRE(again.has_value());
  TESS_FUZZ_REQUIRE(*again == *record);
  std::optional<std::string> rewritten = write(*again);
  TESS_FUZZ_REQUIRE(rewritten.has_value() && *rewritten == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tess::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<tess::Files>(text, tess::parse_files, tess::write_files);
      break;
    case 1:
      round_trip<tess::Index>(text, tess::parse_index, tess::write_index);
      break;
    case 2:
      round_trip<tess::Shard>(text, tess::parse_shard, tess::write_shard);
      break;
    default:
      round_trip<tess::Seed>(text, tess::parse_seed, tess::write_seed);
      break;
  }
  return 0;
}

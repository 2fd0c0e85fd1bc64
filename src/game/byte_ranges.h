// Byte ranges of a body: what a "Range" header field asks for, and the 200, 206 or 416 answer to
// it. The media origin and the WebView2 window both answer the players of <audio> and <video>,
// which ask for ranges as they play and seek, through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// A byte range of a file of `size` bytes, from first to last inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a Range header field asks of a file of `size` bytes.
struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable range: the whole file, 200
    kPart,           // `range`, 206
    kUnsatisfiable,  // 416
  };
  Kind kind = Kind::kWhole;
  ByteRange range;
  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

// Reads the value of a Range header field: "bytes=F-L", "bytes=F-" or "bytes=-N" (the last N
// bytes; N larger than the file means the whole file as a part). L past the end is cut to the
// end. A first byte at or past the end, or "bytes=-0", is unsatisfiable. Anything else (other
// units, several ranges, L < F, numbers that do not fit, spaces inside) is ignored: kWhole.
RangeRequest parse_range(std::string_view value, std::uint64_t size);

// The answer to a request for a body of `size` bytes that may be taken in parts.
struct RangeAnswer {
  int status = 200;         // 200, 206 (a part) or 416 (nothing: the range lies past the end)
  std::uint64_t first = 0;  // the part of the body sent: `length` bytes from `first` on
  std::uint64_t length = 0;
  std::string content_range;  // the "content-range" value: "bytes F-L/size", "bytes */size";
                              // empty for 200
  friend bool operator==(const RangeAnswer&, const RangeAnswer&) = default;
};

// The answer to `method` with the Range field `range` (none: the request has none) for a body of
// `size` bytes. Only a GET is answered in part; any other method, and a range that parse_range
// ignores, gets the whole body with 200.
RangeAnswer answer_range(std::string_view method, std::optional<std::string_view> range,
                         std::uint64_t size);

}  // namespace tess

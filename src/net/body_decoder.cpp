/*
 * Decodes a body as its pieces arrive. for_coding() readies either the zlib or the brotli state,
 * and feed() picks its branch by whether brotli_ is set. Each call drains the decoder through a
 * stack buffer into the caller's bytes; the library state carries over to the next call, and
 * ended_ records that the stream closed.
 */
#include "net/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>

#include "base/text.h"

namespace tess {

BodyDecoder::BodyDecoder() : zlib_(std::make_unique<z_stream>()) {}

std::unique_ptr<BodyDecoder> BodyDecoder::for_coding(std::string_view coding, bool* plain) {
  *plain = coding.empty() || equals_ignoring_case(coding, "identity");
  if (*plain) return nullptr;
  std::unique_ptr<BodyDecoder> d(new BodyDecoder);
  if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip") ||
      equals_ignoring_case(coding, "deflate")) {
    // 32: a gzip or a zlib header, whichever comes.
    if (inflateInit2(d->zlib_.get(), 15 + 32) != Z_OK) return nullptr;
    // Set only after inflateInit2 succeeds, so the destructor never calls inflateEnd on an
    // uninitialized stream.
    d->zlib_ready_ = true;
  } else if (equals_ignoring_case(coding, "br")) {
    d->brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!d->brotli_) return nullptr;
  } else {
    return nullptr;
  }
  return d;
}

BodyDecoder::~BodyDecoder() {
  if (zlib_ready_) inflateEnd(zlib_.get());
  if (brotli_) BrotliDecoderDestroyInstance(brotli_);
}

bool BodyDecoder::feed(std::string_view data, Bytes& out) {
  if (ended_) return true;
  unsigned char buffer[64 * 1024];
  if (brotli_) {
    auto next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t avail_in = data.size();
    while (true) {
      std::uint8_t* next_out = buffer;
      std::size_t avail_out = sizeof buffer;
      auto r = BrotliDecoderDecompressStream(brotli_, &avail_in, &next_in, &avail_out, &next_out,
                                             nullptr);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
      if (r == BROTLI_DECODER_RESULT_ERROR) return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return true;
      }
      // What remains is a full buffer with more output waiting: go round again.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  z_stream& zlib = *zlib_;
  zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zlib.avail_in = static_cast<uInt>(data.size());
  while (true) {
    zlib.next_out = buffer;
    zlib.avail_out = sizeof buffer;
    int r = inflate(&zlib, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zlib.avail_out);
    if (r == Z_STREAM_END) {
      ended_ = true;
      return true;
    }
    // Z_BUF_ERROR only says no progress was possible, as when the last round used up the input and
    // exactly filled the buffer.
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
    // Used-up input is not enough to stop, since a full buffer may leave output inside zlib. A
    // piece that expands to 150 KiB takes rounds of 64, 64 and 22.
    if (zlib.avail_in == 0 && zlib.avail_out != 0) return true;
  }
}

}  // namespace tess

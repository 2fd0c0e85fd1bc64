// BodyDecoder: undoes the content coding (gzip, deflate, brotli) of an answer's body piece by
// piece, and knows whether the coded stream came to its end. The HTTP client decodes bodies
// itself because libcurl's decoders hand over what they made of a gzip or brotli stream that
// stops early as if it were the whole body. One object decodes one body, on one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "base/runtime.h"

typedef struct z_stream_s z_stream;
typedef struct BrotliDecoderStateStruct BrotliDecoderState;

namespace tess {

class BodyDecoder {
 public:
  // A decoder for the value of a content-encoding field (its case does not matter); none for a
  // coding it cannot undo. "identity" (or an empty value) is no coding at all and also gives
  // none, with *plain set.
  static std::unique_ptr<BodyDecoder> for_coding(std::string_view coding, bool* plain);

  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Appends what `data` decodes to; false if it is not a valid continuation of the stream.
  // Bytes after the end of the coded stream are ignored.
  bool feed(std::string_view data, Bytes& out);

  // Whether the coded stream has come to its end.
  bool ended() const { return ended_; }

 private:
  BodyDecoder();

  std::unique_ptr<z_stream> zlib_;
  bool zlib_ready_ = false;
  BrotliDecoderState* brotli_ = nullptr;
  bool ended_ = false;
};

}  // namespace tess

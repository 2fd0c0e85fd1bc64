// The body decoder on real gzip and brotli streams: whole, cut short, corrupted, and followed by
// bytes after their end.
#include "net/body_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "game_server.h"

namespace tess {
namespace {

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "line " + std::to_string(i) + " of the body\n";
  return text;
}

TEST(BodyDecoderTest, CodingsByName) {
  struct Case {
    const char* coding;
    bool plain;
    bool decoder;
  };
  for (const Case& c : {Case{"", true, false}, Case{"identity", true, false},
                        Case{"IDENTITY", true, false}, Case{"gzip", false, true},
                        Case{"X-Gzip", false, true}, Case{"deflate", false, true},
                        Case{"br", false, true}, Case{"BR", false, true},
                        Case{"compress", false, false}, Case{"gzip, br", false, false}}) {
    bool plain = !c.plain;
    const auto decoder = BodyDecoder::for_coding(c.coding, &plain);
    EXPECT_EQ(plain, c.plain) << c.coding;
    EXPECT_EQ(decoder != nullptr, c.decoder) << c.coding;
  }
}

// Fed in small pieces, a whole stream decodes to the text and ends; the same stream cut short
// decodes to a prefix and does not end, which is what tells a body cut short from a whole one.
TEST(BodyDecoderTest, KnowsWhetherTheStreamEnded) {
  const std::string text = sample_text();
  for (const char* coding : {"gzip", "br"}) {
    const Bytes coded =
        std::string_view(coding) == "gzip" ? test::gzip_encode(text) : test::brotli_encode(text);
    for (const std::size_t cut : {coded.size(), coded.size() / 2, coded.size() - 1}) {
      bool plain = false;
      auto decoder = BodyDecoder::for_coding(coding, &plain);
      ASSERT_TRUE(decoder);
      Bytes out;
      for (std::size_t at = 0; at < cut; at += 1000) {
        const auto piece = std::string_view(coded).substr(at, std::min<std::size_t>(1000, cut - at));
        ASSERT_TRUE(decoder->feed(piece, out)) << coding;
      }
      if (cut == coded.size()) {
        EXPECT_TRUE(decoder->ended()) << coding;
        EXPECT_EQ(out, text) << coding;
        // Whatever follows the end of the stream is ignored.
        EXPECT_TRUE(decoder->feed("trailing bytes", out)) << coding;
        EXPECT_EQ(out, text) << coding;
      } else {
        EXPECT_FALSE(decoder->ended()) << coding << " cut at " << cut;
        // A gzip stream cut in its trailer has given all its text, yet is not whole.
        EXPECT_EQ(text.compare(0, out.size(), out), 0) << coding;
      }
    }
  }
}

TEST(BodyDecoderTest, RefusesWhatIsNotTheCoding) {
  for (const char* coding : {"gzip", "br"}) {
    bool plain = false;
    auto decoder = BodyDecoder::for_coding(coding, &plain);
    ASSERT_TRUE(decoder);
    Bytes out;
    EXPECT_FALSE(decoder->feed(std::string(4096, '\xff'), out)) << coding;
    EXPECT_FALSE(decoder->ended()) << coding;
  }
}

}  // namespace
}  // namespace tess

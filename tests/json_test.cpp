// The strict JSON records (Files, Index, Shard, Seed), their writers, and the path helpers that
// go with them (server_path, bucket, is_valid_stamp).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "game/client.h"
#include "game/manifest.h"
#include "game/seed.h"

namespace tess {
namespace {

// 18446744073709551615, the largest size an entry can carry. The reader has to accept exactly this
// number, and the list of rejected documents holds the number one above it.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A document that must be rejected, and a piece of the reason that says why.
struct Invalid {
  // Passed to the parser byte for byte, so it may hold text that is not JSON or not UTF-8.
  std::string doc;
  // Matched as a substring, so a case can pin just the telling part: "invalid length" also accepts
  // a message that goes on with a number.
  std::string reason;
};

// Runs one parser over a table of bad documents. Parse is any callable that takes the text and a
// place for the reason and returns an optional; the callers wrap their parser in a lambda to give
// it that shape. The checks are EXPECT, so one failing case does not hide those after it.
template <class Parse>
void expect_rejected(const std::vector<Invalid>& cases, Parse parse) {
  for (const auto& c : cases) {
    // Fresh for each case: a reason left over from the case before could otherwise match and hide
    // a parser that reported nothing.
    std::string reason;
    EXPECT_FALSE(parse(c.doc, &reason).has_value()) << c.doc;
    EXPECT_NE(reason.find(c.reason), std::string::npos)
        << "document: " << c.doc << "\nreason: " << reason << "\nwanted: " << c.reason;
  }
}

// --- Files
// ----------------------------------------------------------------------------------------

TEST(FilesTest, ReadsValidDocuments) {
  struct Case {
    std::string doc;
    Files want;
  };
  const std::vector<Case> cases = {
      {R"({"build":"b1","files":{}})", {"b1", {}}},
      {" \r\n\t{\"build\":\"b\",\"files\":{\"a\":[\"h\",1]}} \n\t\r ", {"b", {{"a", {"h", 1}}}}},
      // Key order is free.
      {R"({"files":{"index.html":["0123456789abcdef0123456789abcdef",512]},"build":"x"})",
       {"x", {{"index.html", {"0123456789abcdef0123456789abcdef", 512}}}}},
      // Unknown keys are skipped whatever their value, also when repeated.
      {R"({"x":{"deep":[1,[2,{"y":null,"build":7}]]},"build":"b","extra":[],"x":true,
          "files":{"a":["h",0]},"zz":"s","n":-1.5e3})",
       {"b", {{"a", {"h", 0}}}}},
      // Sizes span the whole 64-bit range.
      {R"({"build":"b","files":{"big":["h",18446744073709551615],"zero":["h",0]}})",
       {"b", {{"big", {"h", kMaxU64}}, {"zero", {"h", 0}}}}},
      // A path given twice keeps the later entry.
      {R"({"build":"b","files":{"a":["h1",1],"b":["h",2],"a":["h2",3]}})",
       {"b", {{"a", {"h2", 3}}, {"b", {"h", 2}}}}},
      // Escapes and non-ASCII text; the hash is not checked for form.
      {R"({"build":"q\"\\\u00e9","files":{"a b\/c\u0001":["ABC",5],"\u00e9/\ud83d\ude00":["",6]}})",
       {"q\"\\\xC3\xA9", {{"a b/c\x01", {"ABC", 5}}, {"\xC3\xA9/\xF0\x9F\x98\x80", {"", 6}}}}},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto files = parse_files(c.doc, &reason);
    // ASSERT, because the next line dereferences the result. It ends the whole test, so the cases
    // after a failing one are not run.
    ASSERT_TRUE(files.has_value()) << c.doc << "\n" << reason;
    EXPECT_EQ(*files, c.want) << c.doc;
  }
}

TEST(FilesTest, RejectsMalformedDocumentsForTheRightReason) {
  // Used below as the value of "a". Its first bracket opens the entry and its second stands where
  // the hash belongs, so the expected reason is a sequence in place of a string, found at the
  // second of 100 levels, and not a complaint about depth.
  const std::string nested_value = std::string(100, '[') + std::string(100, ']');
  // A repeated known key is an error, while a repeated path inside "files" is not. The reason
  // prints a number's value and not its spelling: 1.0 is reported as `1` and 1e3 as `1000`.
  // 18446744073709551616 is 2^64, one more than fits, and is therefore reported as floating point
  // instead of as an integer out of range.
  expect_rejected(
      {
          {"", "syntax error"},
          {"   ", "syntax error"},
          {"[]", "invalid type: sequence, expected struct Files"},
          {"null", "invalid type: null, expected struct Files"},
          {R"("build")", "invalid type: string"},
          {R"({"build":"b"})", "missing field `files`"},
          {R"({"files":{}})", "missing field `build`"},
          {R"({"build":"b","build":"c","files":{}})", "duplicate field `build`"},
          {R"({"build":"b","files":{},"files":{}})", "duplicate field `files`"},
          {R"({"build":"b","files":{}} x)", "trailing characters"},
          {R"({"build":"b","files":{}}{})", "trailing characters"},
          {R"({"build":"b","files":{}},)", "trailing characters"},
          {R"({"build":"b","files":{}} // note)", "trailing characters"},
          {R"({"build":"b","files":{"a":["h",-1]}})", "integer `-1`, expected u64"},
          {R"({"build":"b","files":{"a":["h",-0]}})", "integer `-0`, expected u64"},
          {R"({"build":"b","files":{"a":["h",1.5]}})", "floating point `1.5`"},
          {R"({"build":"b","files":{"a":["h",1.0]}})", "floating point `1`"},
          {R"({"build":"b","files":{"a":["h",1e3]}})", "floating point `1000`"},
          {R"({"build":"b","files":{"a":["h",18446744073709551616]}})", "floating point"},
          {R"({"build":"b","files":{"a":["h","5"]}})", "invalid type: string \"5\", expected u64"},
          {R"({"build":"b","files":{"a":["h",null]}})", "invalid type: null, expected u64"},
          {R"({"build":"b","files":{"a":["h"]}})", "invalid length 1"},
          {R"({"build":"b","files":{"a":[]}})", "invalid length 0"},
          {R"({"build":"b","files":{"a":["h",1,2]}})", "invalid length"},
          {R"({"build":"b","files":{"a":{"hash":"h","size":1}}})", "invalid type: map"},
          {R"({"build":"b","files":{"a":[5,1]}})", "invalid type: integer `5`, expected a string"},
          {R"({"build":"b","files":{"a":"h"}})", "invalid type: string"},
          {R"({"build":"b","files":[]})", "invalid type: sequence"},
          {R"({"build":"b","files":null})", "invalid type: null"},
          {R"({"build":null,"files":{}})", "invalid type: null, expected a string"},
          {R"({"build":7,"files":{}})", "invalid type: integer `7`"},
          {R"({"build":true,"files":{}})", "invalid type: boolean `true`"},
          {R"({"build":"b","files":{"a":["h",1],}})", "syntax error"},
          {R"({"build":"b","files":{)", "syntax error"},
          {"{\"build\":\"\xFF\",\"files\":{}}", "syntax error"},
          {"{\"build\":\"b\",\"files\":{\"a\":" + nested_value + "}}",
           "invalid type: sequence, expected a string"},
      },
      [](std::string_view doc, std::string* reason) { return parse_files(doc, reason); });
}

TEST(FilesTest, SkipsUnknownValuesOfAnyDepth) {
  // Nesting far deeper than any record: skipping keeps a count, not a stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // "files" stands after the junk on purpose: were the skip to stop at the wrong bracket, the
  // reader would miss this required key and the parse would fail.
  auto files = parse_files(R"({"build":"b","junk":)" + deep + R"(,"files":{}})");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->build, "b");
}

TEST(FilesTest, WritesCompactlyBuildFirst) {
  EXPECT_EQ(write_files(Files{"x", {}}), R"({"build":"x","files":{}})");
  // The largest size must come out with all 20 digits; a detour through a double would round it to
  // 18446744073709551616, which the reader rejects.
  EXPECT_EQ(write_files(Files{"b", {{"ui/a b.png", {"h", kMaxU64}}}}),
            R"({"build":"b","files":{"ui/a b.png":["h",18446744073709551615]}})");
  EXPECT_EQ(write_files(Files{"q\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9", {}}),
            "{\"build\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\",\"files\":{}}");
}

// One bad string in each place that holds text: the build, a path and a hash. They are a byte that
// UTF-8 does not use (FF), a lead byte without its continuation (C3), and an encoded surrogate,
// U+D800 (ED A0 80). The writer returns no value instead of replacing the bytes.
TEST(FilesTest, WriterRefusesTextThatCouldNotBeReadBack) {
  EXPECT_FALSE(write_files(Files{"\xFF", {}}).has_value());
  EXPECT_FALSE(write_files(Files{"b", {{"\xC3", {"h", 1}}}}).has_value());
  EXPECT_FALSE(write_files(Files{"b", {{"a", {"\xED\xA0\x80", 1}}}}).has_value());
}

TEST(FilesTest, RoundTripsThroughItsJsonForm) {
  Files files{"build-42", {}};
  for (int i = 0; i < 500; ++i) {
    // The number i keeps all 500 paths distinct, while the quote and the é send each one through
    // escaping and UTF-8. Shifting by 40 bits takes every size but the first past 32 bits, so a
    // narrowed size would show up in the comparison.
    files.files.emplace("dir " + std::to_string(i % 7) + "/f\"" + std::to_string(i) + "\xC3\xA9",
                        FileEntry{std::to_string(i * 7919), static_cast<std::uint64_t>(i) << 40});
  }
  const auto text = write_files(files);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(parse_files(*text), files);
  // Lookups by a path view find the entries.
  const std::string_view path = "dir 3/f\"10\xC3\xA9";
  ASSERT_NE(files.files.find(path), files.files.end());
  // The entry made at i = 10: 10 % 7 gives "dir 3", and 10 * 7919 gives the hash 79190.
  EXPECT_EQ(files.files.find(path)->second.hash, "79190");
}

// --- Index and Shard
// ------------------------------------------------------------------------------

TEST(IndexTest, ReadsValidDocuments) {
  std::string reason;
  // The keys come in an order other than the writer's and with an unknown one among them. Empty
  // shard strings are kept, since a shard is known by its position in the list.
  auto index =
      parse_index(R"({"shards":["a","",""],"note":{"x":[1]},"stamp":"k3x9","format":1})", &reason);
  ASSERT_TRUE(index.has_value()) << reason;
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(*index, (Index{1, "k3x9", {"a", "", ""}}));

  // The reader does not judge usability: any format in range and any number of shards.
  index = parse_index(R"({"format":4294967295,"stamp":"","shards":[]})");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->format, 4294967295u);
  EXPECT_TRUE(index->shards.empty());

  // 257 is one more than the 256 values bucket() can return, so this list has a shard no path
  // leads to, and it is still read.
  std::string shards_257 = "[";
  for (int i = 0; i < 257; ++i) shards_257 += std::string(i ? "," : "") + "\"\"";
  index = parse_index(R"({"format":2,"stamp":"s","shards":)" + shards_257 + "]}");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->shards.size(), 257u);
}

TEST(IndexTest, RejectsMalformedDocumentsForTheRightReason) {
  // 4294967296 is 2^32, one past the range of "format". It still fits in 64 bits, so the reason
  // names it as an integer, unlike 2^64 in the Files cases, which is reported as floating point.
  expect_rejected(
      {
          {R"({"stamp":"s","shards":[]})", "missing field `format`"},
          {R"({"format":1,"shards":[]})", "missing field `stamp`"},
          {R"({"format":1,"stamp":"s"})", "missing field `shards`"},
          {R"({"format":1,"format":1,"stamp":"s","shards":[]})", "duplicate field `format`"},
          {R"({"format":1,"stamp":"s","shards":[],"stamp":"s"})", "duplicate field `stamp`"},
          {R"({"format":4294967296,"stamp":"s","shards":[]})",
           "integer `4294967296`, expected u32"},
          {R"({"format":-1,"stamp":"s","shards":[]})", "integer `-1`, expected u32"},
          {R"({"format":1.0,"stamp":"s","shards":[]})", "floating point"},
          {R"({"format":"1","stamp":"s","shards":[]})", "expected u32"},
          {R"({"format":1,"stamp":"s","shards":[1]})",
           "invalid type: integer `1`, expected a string"},
          {R"({"format":1,"stamp":"s","shards":[null]})", "invalid type: null"},
          {R"({"format":1,"stamp":"s","shards":null})", "invalid type: null"},
          {R"({"format":1,"stamp":"s","shards":{}})", "invalid type: map"},
          {R"({"format":1,"stamp":"s","shards":[]}  ])", "trailing characters"},
      },
      [](std::string_view doc, std::string* reason) { return parse_index(doc, reason); });
}

TEST(ShardTest, ReadsValidDocuments) {
  // Two raw strings joined into one document. "v" is unknown and skipped, the space at the end is
  // allowed, and "sprites/hero.png" appears twice, so the later ["h2",20] wins.
  auto shard = parse_shard(R"({"v":2,"files":{"sprites/hero.png":["h1",10],"a":["h",1],)"
                           R"("sprites/hero.png":["h2",20]}} )");
  ASSERT_TRUE(shard.has_value());
  EXPECT_EQ(shard->files, (FileMap{{"sprites/hero.png", {"h2", 20}}, {"a", {"h", 1}}}));
  EXPECT_EQ(parse_shard(R"({"files":{}})"), Shard{});
}

TEST(ShardTest, RejectsMalformedDocumentsForTheRightReason) {
  // Entries follow the same rules as in Files: exactly two elements, the second an unsigned
  // integer. The last case shows that a record wrapped in an array is not unwrapped.
  expect_rejected(
      {
          {R"({})", "missing field `files`"},
          {R"({"files":{},"files":{}})", "duplicate field `files`"},
          {R"({"files":{"a":["h",1,2]}})", "invalid length"},
          {R"({"files":{"a":["h"]}})", "invalid length 1"},
          {R"({"files":{"a":["h",-1]}})", "integer `-1`"},
          {R"({"files":{"a":["h",2.5]}})", "floating point"},
          {R"({"files":{}} x)", "trailing characters"},
          {R"([{"files":{}}])", "invalid type: sequence, expected struct Shard"},
      },
      [](std::string_view doc, std::string* reason) { return parse_shard(doc, reason); });
}

TEST(ManifestTest, IndexAndShardRoundTrip) {
  // 256 empty strings, one per bucket. Filling just number 44 makes a shard that moved to another
  // position, or a dropped empty one, show up after the round trip.
  Index index{1, "k3x9", std::vector<std::string>(256)};
  index.shards[44] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(parse_index(*write_index(index)), index);
  Shard shard{{{"a", {"h", 1}}, {"b c/\xC3\xA9", {"h2", kMaxU64}}}};
  EXPECT_EQ(parse_shard(*write_shard(shard)), shard);
  EXPECT_EQ(write_shard(Shard{}), R"({"files":{}})");
  EXPECT_EQ(write_index(Index{1, "s", {"", "x"}}), R"({"format":1,"stamp":"s","shards":["","x"]})");
}

TEST(ManifestTest, BucketIsTheLowByteOfFnv1a) {
  // Fixed numbers, so any change to the hash or to the byte taken from it fails here. For "a" the
  // low byte of 0xe40c292c is 0x2c, which is 44; for the empty path it is 0xc5, which is 197.
  const std::vector<std::pair<std::string, int>> cases = {
      {"a", 44},  // FNV-1a 0xe40c292c
      {"", 197},  // the offset basis 0x811c9dc5
      {"sprites/hero.png", 0x3f},
      {"ui/a b.png", 0x00},
      {"\xC3\xA9", 0xc1},  // bytes as given, not decoded
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(bucket(path), want) << path;
}

TEST(ManifestTest, StampValidity) {
  // One to sixteen characters, each a digit or a lowercase ASCII letter; two of these are exactly
  // sixteen long.
  for (std::string_view ok :
       std::vector<std::string_view>{"0", "k3x9", "abcdefghijklmnop", "0123456789abcdef", "zz"}) {
    EXPECT_TRUE(is_valid_stamp(ok)) << ok;
  }
  // The first two miss the length limits at either end, with 0 and 17 characters. The last needs
  // its explicit length: without it the view would end at the NUL and be "a", which is valid.
  for (std::string_view bad :
       std::vector<std::string_view>{"", "0123456789abcdefg", "K3X9", "abc-123", "abc 1", "abc\n",
                                     "s.k3x9", "\xC3\xA9", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_stamp(bad)) << bad;
  }
}

// --- Seed ----------------------------------------------------------------------------------------

TEST(SeedTest, ReadsValidDocuments) {
  struct Case {
    std::string doc;
    Seed want;
  };
  // No key of a seed is required, and null for "stamp" or "client" reads the same as leaving it
  // out. Values in "files" are plain strings here, not [hash, size] pairs, and "prefetch" keeps
  // the order of the document, b.png before a.png.
  const std::vector<Case> cases = {
      {"{}", Seed{}},
      {R"({"stamp":null,"client":null})", Seed{}},
      {R"({"stamp":"k3x9","client":{"build":"b","files":{"index.html":["h",3]}},)"
       R"("files":{"a.png":"h1","b.png":"h2"},"prefetch":["b.png","a.png"]})",
       Seed{"k3x9",
            Files{"b", {{"index.html", {"h", 3}}}},
            {{"a.png", "h1"}, {"b.png", "h2"}},
            {"b.png", "a.png"}}},
      // The stamp is not validated while reading.
      {R"({"stamp":"ABC"})", Seed{"ABC", std::nullopt, {}, {}}},
      // A path given twice in "files" keeps the later value.
      {R"({"files":{"a":"h1","b":"x","a":"h2"}})",
       Seed{std::nullopt, std::nullopt, {{"a", "h2"}, {"b", "x"}}, {}}},
      // Unknown keys are skipped whatever their value.
      {R"({"note":{"a":[1,2,{"b":null}]},"version":3,"note":"again","prefetch":[]})", Seed{}},
      // Unknown keys inside the client follow the Files rules.
      {R"({"client":{"files":{},"extra":[1],"build":"b"}})",
       Seed{std::nullopt, Files{"b", {}}, {}, {}}},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto seed = parse_seed(c.doc, &reason);
    ASSERT_TRUE(seed.has_value()) << c.doc << "\n" << reason;
    EXPECT_EQ(*seed, c.want) << c.doc;
  }
}

TEST(SeedTest, RejectsMalformedDocumentsForTheRightReason) {
  // Null is accepted for "stamp" and "client" only; "files" and "prefetch" must have their own
  // type if present. A key counts as given even when its value is null, so a second "client":null
  // is a duplicate. Errors inside the client carry the reasons of the Files reader.
  expect_rejected(
      {
          {R"({"stamp":"a","stamp":"b"})", "duplicate field `stamp`"},
          {R"({"client":null,"client":null})", "duplicate field `client`"},
          {R"({"files":{},"prefetch":[],"files":{}})", "duplicate field `files`"},
          {R"({"prefetch":[],"prefetch":[]})", "duplicate field `prefetch`"},
          {R"({"prefetch":null})", "invalid type: null, expected a sequence of strings"},
          {R"({"files":null})", "invalid type: null, expected a map of strings"},
          {R"({"prefetch":["a",1]})", "invalid type: integer `1`, expected a string"},
          {R"({"prefetch":"a"})", "invalid type: string"},
          {R"({"files":{"a":1}})", "invalid type: integer `1`, expected a string"},
          {R"({"files":{"a":null}})", "invalid type: null, expected a string"},
          {R"({"files":["a"]})", "invalid type: sequence"},
          {R"({"stamp":5})", "invalid type: integer `5`, expected a string"},
          {R"({"stamp":{}})", "invalid type: map, expected a string"},
          {R"({"client":"b"})", "expected struct Files"},
          {R"({"client":{"build":"b"}})", "missing field `files`"},
          {R"({"client":{"build":"b","build":"c","files":{}}})", "duplicate field `build`"},
          {R"({"client":{"build":"b","files":{"a":["h",-1]}}})", "integer `-1`"},
          {R"([null,null,{},[]])", "invalid type: sequence, expected struct Seed"},
          {R"({} {})", "trailing characters"},
          {"", "syntax error"},
      },
      [](std::string_view doc, std::string* reason) { return parse_seed(doc, reason); });
  // Repeating the same value is still a duplicate, also with another key in between. Here the
  // whole reason is compared, so nothing may be added around the message.
  std::string reason;
  EXPECT_FALSE(parse_seed(R"({"stamp":"a","files":{},"stamp":"a"})", &reason).has_value());
  EXPECT_EQ(reason, "duplicate field `stamp`");
}

TEST(SeedTest, RoundTripsThroughItsJsonForm) {
  // "prefetch" names a path twice and another, "x", that is not in "files". Both must survive, as
  // neither the writer nor the reader removes repeats or checks the list against the map.
  const Seed seed{"k3x9",
                  Files{"b", {{"index.html", {"h", 3}}, {"js/app.js", {"h2", 9}}}},
                  {{"a b.png", "h1"}, {"\xC3\xA9.ogg", "h2"}},
                  {"a b.png", "x", "a b.png"}};
  EXPECT_EQ(parse_seed(*write_seed(seed)), seed);
  // An empty seed is written with all four keys, null standing for the absent stamp and client,
  // although the reader would take "{}" as well.
  EXPECT_EQ(write_seed(Seed{}), R"({"stamp":null,"client":null,"files":{},"prefetch":[]})");
  EXPECT_EQ(parse_seed(*write_seed(Seed{})), Seed{});
}

// --- Server paths --------------------------------------------------------------------------------

TEST(ServerPathTest, EncodesEverySegment) {
  // Letters, digits and -._~ pass unchanged and "/" stays a separator; any other byte becomes %
  // and two uppercase hex digits, so é (C3 A9) gives %C3%A9. A "%" is encoded too, so a path must
  // not be encoded twice: "%20" would turn into "%2520". Nothing is normalized: empty segments, a
  // leading slash and ".." stay as given. The NUL case passes its length, 7, or the string would
  // end after "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ui/a b.png", "/ui/a%20b.png"},
      {"", "/"},
      {"index.html", "/index.html"},
      {"-._~AZaz09/x", "/-._~AZaz09/x"},
      {"\xC3\xA9t\xC3\xA9.png", "/%C3%A9t%C3%A9.png"},
      {"100%/x", "/100%25/x"},
      {"q?x#y", "/q%3Fx%23y"},
      {"a+b:c;d=e&f@g!h*i'j(k)l,m$n", "/a%2Bb%3Ac%3Bd%3De%26f%40g%21h%2Ai%27j%28k%29l%2Cm%24n"},
      {"back\\slash", "/back%5Cslash"},
      {std::string("nul\0x\x7f\x1f", 7), "/nul%00x%7F%1F"},
      {"a//b/", "/a//b/"},
      {"/lead", "//lead"},
      {"..", "/.."},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(server_path(path), want) << path;
    // encode_path gives the same text without the leading slash, so the one table serves both. For
    // the empty path "/" loses its only character and the wanted result is empty.
    EXPECT_EQ(encode_path(path), want.substr(1)) << path;
  }
}

}  // namespace
}  // namespace tess

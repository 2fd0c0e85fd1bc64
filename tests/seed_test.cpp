// The seed's record (seed.json): reading, rejecting malformed documents for the right reason, and
// writing it back.
#include "game/seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/client.h"
#include "record_checks.h"

namespace tess {
namespace {

using test::expect_rejected;
using test::Invalid;
using test::kMaxU64;

TEST(SeedTest, ReadsValidDocuments) {
  struct Case {
    std::string doc;
    Seed want;
  };
  // The expected values list the stamp, the client, the files and the prefetch list, in that
  // order. A missing key and a null stamp or client both give the empty value.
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
    // Stops the test at the first document that is refused, because the next line dereferences the
    // result; the parser's reason is printed with it.
    ASSERT_TRUE(seed.has_value()) << c.doc << "\n" << reason;
    EXPECT_EQ(*seed, c.want) << c.doc;
  }
}

TEST(SeedTest, RejectsMalformedDocumentsForTheRightReason) {
  // Null counts as a value when duplicates are looked for, so a second null client is refused.
  // Null is allowed for stamp and client but not for files or prefetch. An array is refused even
  // when its elements follow the field order.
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
  std::string reason;
  // The two stamps are equal and another key stands between them, yet the document is refused: the
  // check concerns the key, not its value or position. Paths inside "files" differ, as there the
  // later value wins.
  EXPECT_FALSE(parse_seed(R"({"stamp":"a","files":{},"stamp":"a"})", &reason).has_value());
  EXPECT_EQ(reason, "duplicate field `stamp`");
}

TEST(SeedTest, RoundTripsThroughItsJsonForm) {
  // The values cover what writing could lose: a space and a two-byte UTF-8 character in paths, a
  // prefetch name that is not in files, and one listed twice. The order and the repeat in prefetch
  // have to survive.
  const Seed seed{"k3x9",
                  Files{"b", {{"index.html", {"h", 3}}, {"js/app.js", {"h2", 9}}}},
                  {{"a b.png", "h1"}, {"\xC3\xA9.ogg", "h2"}},
                  {"a b.png", "x", "a b.png"}};
  // A failed parse holds no value and so compares unequal to the seed, which makes this one line
  // check both success and content.
  EXPECT_EQ(parse_seed(*write_seed(seed)), seed);
  // Pins the exact text: all four keys are written even when empty, in this order, with null for
  // an absent stamp or client. Files and prefetch become an empty map and list, since the reader
  // refuses null for them.
  EXPECT_EQ(write_seed(Seed{}), R"({"stamp":null,"client":null,"files":{},"prefetch":[]})");
  EXPECT_EQ(parse_seed(*write_seed(Seed{})), Seed{});
}

}  // namespace
}  // namespace tess

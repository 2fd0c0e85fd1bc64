// The data-directory audit that the fault and crash tests rely on: it must pass a directory the
// program filled normally and name every kind of damage.
#include "data_audit.h"

#include <gtest/gtest.h>

#include <functional>

#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "game/protocol.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::audit_data_directory;

// Turns the audit's problem lines into one string, each ending in a newline. No problems gives "",
// so comparing with "" both checks the result and prints each problem on failure.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class DataAuditTest : public ::testing::Test {
 protected:
  // A data directory filled by the program: a build, stamped assets (blobs, manifest copies,
  // stamp.txt) and one unhashed asset in the URL cache.
  void SetUp() override {
    // The seed folder is left empty, so the build and assets have to come from server_.
    fs::create_directories(resources_ / "seed");
    test::publish_build(server_, "b1", {{"index.html", "<p>game</p>"}, {"app.js", "run()"}});
    test::publish_assets(server_, "k3", {{"hero.png", "hero-bytes"}});
    // This file is served but was not in the list given to publish_assets, so its bytes are
    // checked through served_ instead.
    server_.serve_files({{"/assets/v1/s.k3/extra.png", "extra-bytes"}});
    StartupOptions options;
    options.data_dir = data_.path();
    options.resource_dir = resources_.path();
    options.origin = server_.origin();
    auto shell = startup(runtime_, options);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    // The requests are what fill the directory. A status other than 200 ends SetUp with a fatal
    // failure, and the test body is then skipped.
    for (const char* target :
         {"/", "/version.json", "/assets/v1/s.k3/hero.png", "/assets/v1/s.k3/extra.png"}) {
      Request request{"GET", target, {}, {}};
      auto response = runtime_.block_on(handle_request(*shell, std::move(request)));
      ASSERT_EQ(response.status, 200) << target;
    }
  }

  // Blobs are filed by content hash under a folder named after its first two characters: a hash
  // starting "3a7" is at store/blobs/3a/3a7...
  fs::path blob(std::string_view bytes) const {
    const auto hash = content_hash(bytes);
    return data_ / "store" / "blobs" / hash.substr(0, 2) / hash;
  }

  test::GameServer server_;
  test::TempDir data_;
  test::TempDir resources_;
  Runtime runtime_;
  const std::set<Bytes> served_{"extra-bytes"};
};

// The ASSERT lines come first so that a clean audit cannot pass merely because there was nothing
// to check.
TEST_F(DataAuditTest, DirectoryTheProgramFilledIsSound) {
  ASSERT_TRUE(fs::exists(data_ / "client.json"));
  ASSERT_TRUE(fs::exists(data_ / "assets" / "stamp.txt"));
  ASSERT_FALSE(fs::is_empty(data_ / "assets" / "manifests" / "shards"));
  ASSERT_FALSE(fs::is_empty(data_ / "assets" / "urlcache"));
  EXPECT_EQ(joined(audit_data_directory(data_.path(), served_)), "");
  EXPECT_EQ(joined(audit_data_directory(data_.path())), "");
  // Leftovers of a failed write that no reader ever opens are not damage.
  test::write_file(data_ / "store" / "tmp" / "half-written", "x");
  EXPECT_EQ(joined(audit_data_directory(data_.path(), served_)), "");
}

TEST_F(DataAuditTest, NamesEveryKindOfDamage) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string expected;  // a part of the problem line
  };
  const Case cases[] = {
      {"blob with other bytes", [&] { test::write_file(blob("run()"), "walk()"); },
       "content hash is"},
      {"truncated blob", [&] { fs::resize_file(blob("<p>game</p>"), 3); }, "content hash is"},
      {"blob under another name",
       [&] {
         auto from = blob("hero-bytes");
         auto name = from.filename().string();
         name[31] = name[31] == '0' ? '1' : '0';
         fs::rename(from, from.parent_path() / name);
       },
       "content hash is"},
      {"blob in the wrong fan-out folder",
       [&] {
         auto from = blob("hero-bytes");
         auto to = data_ / "store" / "blobs" / (from.filename().string()[0] == 'f' ? "00" : "ff");
         fs::create_directories(to);
         fs::rename(from, to / from.filename());
       },
       "wrong fan-out folder"},
      {"temporary file among the blobs",
       [&] { test::write_file(blob("run()").parent_path() / "x.tmp", "r"); }, "not a content hash"},
      {"truncated client.json",
       [&] {
         auto path = data_ / "client.json";
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       "client.json: does not parse"},
      {"client.json listing a file that is not stored", [&] { fs::remove(blob("run()")); },
       "which is not stored"},
      {"stamp.txt without a stamp", [&] { test::write_file(data_ / "assets" / "stamp.txt", "K3"); },
       "valid stamp"},
      {"damaged shard copy",
       [&] {
         auto shards = data_ / "assets" / "manifests" / "shards";
         auto first = fs::directory_iterator(shards)->path();
         test::write_file(first, test::read_file(first) + " ");
       },
       "content hash is"},
      {"index copy that does not parse",
       [&] { test::write_file(data_ / "assets" / "manifests" / "index-k3.json", "{\"format\":1"); },
       "does not parse"},
      {"index copy of another stamp",
       [&] {
         auto dir = data_ / "assets" / "manifests";
         fs::copy_file(dir / "index-k3.json", dir / "index-k4.json");
       },
       "index of stamp k3"},
      {"partial URL-cache file",
       [&] {
         for (const auto& file : fs::directory_iterator(data_ / "assets" / "urlcache")) {
           if (!is_valid_hash(file.path().filename().string())) continue;  // a stamp record
           fs::resize_file(file.path(), 5);
           break;
         }
       },
       "never served whole"},
  };
  // Every case starts from a pristine copy of the directory. The logger holds desktop.log open for
  // the rest of the process, and Windows deletes no open file (nor the folder holding it): the
  // log, which the audit does not read, stays where it is, and everything else is replaced.
  const auto pristine = data_.path().parent_path() / (data_.path().filename().string() + ".orig");
  fs::copy(data_.path(), pristine, fs::copy_options::recursive);
  fs::remove(pristine / "desktop.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto problems = joined(audit_data_directory(data_.path(), served_));
    EXPECT_NE(problems.find(c.expected), std::string::npos) << problems;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(data_.path())) entries.push_back(entry.path());
    for (const auto& entry : entries) {
      if (entry.filename() != "desktop.log") fs::remove_all(entry);
    }
    test::copy_into(pristine, data_.path());
    ASSERT_EQ(joined(audit_data_directory(data_.path(), served_)), "");
  }
  fs::remove_all(pristine);
}

}  // namespace
}  // namespace tess

// The updater and the update flow against a real HTTP server on 127.0.0.1, real minisign keys and
// signatures made by the minisign tool, packages made by tools/tess-release or, for hostile
// content, by libarchive's writer, and real directories.
#include "update/update.h"
#include "update/leftovers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/disk.h"
#include "base/logger.h"
#include "package_fixtures.h"
#include "test_support.h"
#include "write_protect.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::Level;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::Kind;
using test::make_tar;
using test::names_in;
using test::snapshot;
using test::TarEntry;

#ifndef _WIN32
// The updater's tests are Linux's: they publish with the release tool (a shell script) and the
// minisign tool, and update installations with symbolic links and permission bits.

const fs::path kReleaseTool = TESS_RELEASE_TOOL;

// ASSERT_EQ returns only from this function, so after a failed command the caller goes on, in a
// test already marked as failed. Standard input is /dev/null, so a tool that asks for something
// reads end of file instead of waiting at the terminal.
void run(const std::string& command) {
  int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Single quotes make the shell take spaces and special characters literally. The path must not
// contain a single quote itself, which would end the quoting.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
  explicit KeyPair(const fs::path& dir) : pub(dir / "key.pub"), sec(dir / "key.sec") {
    fs::create_directories(dir);
    // -W leaves the secret key unencrypted, so sign() and the release tool can use it without a
    // prompt; -f overwrites key files that already exist.
    run(fmt::format("minisign -G -f -W -p {} -s {}", quoted(pub), quoted(sec)));
    auto text = read_file(pub);
    auto nl = text.find('\n');
    // The key file has a comment line and then the Base64 key. The key starts one past the first
    // newline and runs up to the second: with newlines at 10 and 67 this is substr(11, 56).
    key_line = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  }
  // The Base64 text of the whole public key file.
  std::string file_base64() const {
    auto text = read_file(pub);
    std::string out;
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    // Each full group of three bytes becomes 24 bits, read as four 6-bit values from the top down.
    // The bytes of "Man" (77, 97, 110) make 0x4D616E, which splits into 19, 22, 5 and 46, so
    // "TWFu" is appended.
    for (; i + 2 < text.size(); i += 3) {
      // The casts matter where char is signed: a byte above 127 would be sign-extended, and its
      // upper ones would cover the other two bytes.
      unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                   (static_cast<unsigned char>(text[i + 1]) << 8) |
                   static_cast<unsigned char>(text[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left over. One byte fills two characters and gets two "=" ("M" becomes
    // "TQ=="); two bytes fill three and get one ("Ma" becomes "TWE="). A length divisible by three
    // skips this.
    if (i < text.size()) {
      unsigned v = static_cast<unsigned char>(text[i]) << 16;
      if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
  fs::path pub, sec;
  std::string key_line;
};

// minisign signs the trusted comment too, so the version and platform in it let the updater refuse
// a correctly signed package that is offered as something else. DownloadFailuresInstallNothing
// varies this text to check that.
std::string release_comment(std::string_view version) {
  return fmt::format("timestamp:1 file:pkg.tar.gz version:{} platform:{}", version,
                     kUpdatePlatform);
}

// Signs `bytes` with the minisign tool; returns the signature file's text.
std::string sign(const KeyPair& key, const Bytes& bytes, const std::string& trusted_comment,
                 bool legacy = false) {
  // The tool works on files, so the bytes and the signature pass through a temporary directory
  // that is gone on return. trusted_comment is put between single quotes as it is and must not
  // contain one.
  TempDir dir;
  write_file(dir / "pkg", bytes);
  run(fmt::format("minisign -S {} -s {} -m {} -x {} -t '{}'", legacy ? "-l" : "", quoted(key.sec),
                  quoted(dir / "pkg"), quoted(dir / "pkg.sig"), trusted_comment));
  return read_file(dir / "pkg.sig");
}

// --- tar archives made with libarchive's writer ---

// --- the update endpoint ---

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// An HTTP server on 127.0.0.1 answering GETs from a table of paths; 404 for the rest.
class UpdateServer {
 public:
  UpdateServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        // Counted before the lookup, so requests that end in 404 count as well.
        ++requests_[req.path];
        auto it = routes_.find(req.path);
        // The handler is copied and then called after the lock is released. A handler may block
        // for seconds, and with the lock held it would stop other requests as well as route() and
        // requests() on the test's thread.
        if (it != routes_.end()) handler = it->second;
      }
      // An empty handler stored by route(path, {}) is treated like an unknown path. A test uses
      // this to take the package off the server.
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
      }
    });
    // Binding happens on the constructing thread, so port_ is known and url() works as soon as the
    // constructor returns. Only the accept loop runs on the other thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not started listening yet.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UpdateServer() {
    // Set before stop() and join(): the server's thread waits for handlers that are still running,
    // and the long ones watch this flag to end early.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(handler);
  }
  void serve(const std::string& path, Bytes body) {
    route(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  // Not const, because operator[] adds a zero entry for a path that was never requested.
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  // True once the server is shutting down: long-running handlers end.
  bool stopping() const { return stopping_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guards routes_ and requests_, which the server's threads and the test's thread both use.
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> requests_;
};

// The dialog and restart of the window shell, recorded.
class RecordingUi : public UpdateUi {
 public:
  // Keeps the callback instead of calling it, so that the test decides when the player answers and
  // on which thread.
  void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) override {
    std::lock_guard lock(mu_);
    dialogs.push_back(dialog);
    answer_ = std::move(answer);
  }
  void restart() override {
    std::lock_guard lock(mu_);
    // Stored before the counter goes up. Tests poll the counter, so once they see a restart the
    // thread id is there too.
    restart_thread = std::this_thread::get_id();
    ++restarts;
  }
  void answer(bool restart_now) {
    std::function<void(bool)> a;
    {
      std::lock_guard lock(mu_);
      // Copied out and called without the lock: the callback can lead to restart(), which takes
      // mu_ as well, and a std::mutex must not be locked twice by one thread.
      a = answer_;
    }
    ASSERT_TRUE(a);
    a(restart_now);
  }
  std::thread::id restart_thread_id() {
    std::lock_guard lock(mu_);
    return restart_thread;
  }
  std::vector<UpdateDialog> dialogs;
  std::atomic<int> restarts{0};
  std::thread::id restart_thread;

 private:
  std::mutex mu_;
  std::function<void(bool)> answer_;
};

// Picks the log lines that begin with "update:" and checks in passing that they were logged under
// logger::kLib. The tests compare the number of these lines exactly, so an additional line with
// this prefix in the update flow makes tests fail even if nothing else changes.
std::vector<logger::Record> update_records(const logger::Capture& capture) {
  auto records = capture.starting_with("update:");
  for (const auto& r : records) EXPECT_EQ(r.target, logger::kLib) << r.message;
  return records;
}

// Gives each test an old installation in root_/app, a folder beside it that must never change, and
// a server, runtime and log capture of its own. A typical test calls publish(), adjusts
// settings(), calls run_task(), answers the dialog through ui_, and ends with one of the expect
// functions. The key pairs are shared by the suite, as each costs a run of the minisign tool and
// the tests only read them.
class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir;
    key_ = new KeyPair(keys_dir_->path() / "main");
    other_key_ = new KeyPair(keys_dir_->path() / "other");
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete keys_dir_;
  }

  void SetUp() override {
    write_file(install_dir() / "tess-desktop", "old program");
    write_file(install_dir() / "seed/seed.json", "{\"old\":true}");
    write_file(root_ / "outside/target", "outside");
    write_file(release_src() / "tess-desktop", "new program");
    write_file(release_src() / "seed/seed.json", "{\"new\":true}");
    write_file(release_src() / "lib/libgame.so.1", "library");
    // A relative target, so that the link still resolves after the package is unpacked elsewhere.
    fs::create_symlink("libgame.so.1", release_src() / "lib/libgame.so");
    // write_file() creates files without execute permission; expect_new_installation() later looks
    // for 755.
    fs::permissions(release_src() / "tess-desktop", fs::perms(0755));
    // Taken when everything is in place. Whatever a test later adds to the installation or beside
    // it counts as a difference, so a test has to remove its own obstacles before it calls
    // expect_old_installation_untouched().
    old_install_ = snapshot(install_dir());
    root_names_ = names_in(root_.path());
  }

  fs::path install_dir() const { return root_ / "app"; }
  fs::path release_src() const { return work_ / "release-src"; }

  // Runs the release tool on release_src() and serves its output: the endpoint document at
  // /desktop/latest.json (after `edit`) and the package under /pkg/.
  nlohmann::json publish(const std::string& version,
                         const std::function<void(nlohmann::json&)>& edit = {}) {
    // One output directory per version. A test that publishes the same version again runs the tool
    // over the directory of the earlier run.
    auto out = work_ / ("out-" + version);
    run(fmt::format("{} --install-dir {} --version {} --secret-key {} --base-url {} --out {}",
                    quoted(kReleaseTool), quoted(release_src()), version, quoted(key_->sec),
                    server_.url("/pkg"), quoted(out)));
    // Has to match the name the release tool gives the package; together with "/pkg" in --base-url
    // it forms the address in latest.json, under which the package is served here.
    auto name = fmt::format("tessary-{}-linux-x86_64.tar.gz", version);
    package_ = read_file(out / name);
    package_path_ = "/pkg/" + name;
    server_.serve(package_path_, package_);
    auto doc = nlohmann::json::parse(read_file(out / "latest.json"));
    // Runs after the package has been signed and served, so `edit` can make the document disagree
    // with the package. The returned document includes the edit.
    if (edit) edit(doc);
    server_.serve("/desktop/latest.json", doc.dump());
    return doc;
  }

  // The current version 0.1.4 is older than the 0.1.5 that the tests usually publish, so an update
  // is found unless a test changes one of them. The short timeouts keep a stalled download from
  // holding up the suite: reading gives up after two seconds without data, long before the total
  // of 20 seconds.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoint_url = server_.url("/desktop/latest.json");
    s.pubkey = key_->key_line;
    s.current_version = "0.1.4";
    s.install_dir = install_dir();
    s.options.connect_timeout = 2s;
    s.options.read_timeout = 2s;
    s.options.total_timeout = 20s;
    return s;
  }

  // Returns when the update task has ended, with either a dialog recorded, a line logged, or
  // nothing to do, so a test can check at once. Installing is not part of this: it follows from
  // ui_.answer(true) or install_pending_on_exit().
  void run_task(UpdaterSettings s) {
    rt_.block_on(run_update_task(std::move(s), ui_, pending_, rt_.blocking()));
  }

  // Looks at the names beside the installation and at the outside file too, so it also notices a
  // staging folder left over or a write that went through a link.
  void expect_old_installation_untouched() {
    EXPECT_EQ(snapshot(install_dir()), old_install_);
    EXPECT_EQ(names_in(root_.path()), root_names_) << "something left beside the installation";
    EXPECT_EQ(read_file(root_ / "outside/target"), "outside");
  }

  // `replaced_copy_left`: the install ran without the clean-up that follows it at the end of a
  // run, so the copy it replaced still lies beside it until remove_update_leftovers().
  void expect_new_installation(bool replaced_copy_left = false) {
    // operator[] gives an empty string for a missing name, so a file that was not installed fails
    // its comparison below without a separate check.
    auto got = snapshot(install_dir());
    EXPECT_EQ(got["tess-desktop"], "file 755 new program");
    EXPECT_EQ(got["seed/seed.json"], "file 644 {\"new\":true}");
    EXPECT_EQ(got["lib/libgame.so"], "link libgame.so.1");
    // The package's files and the list of them.
    EXPECT_TRUE(got[std::string(kInstalledFilesName)].starts_with("file 644 # ")) << got.size();
    EXPECT_EQ(got.size(), snapshot(release_src()).size() + 1);
    if (replaced_copy_left) {
      // The name ends in the id of the process that installed, which is the test itself.
      auto old = snapshot(root_ / fmt::format("app.old-{}", ::getpid()));
      // erase() returns 1 only if the marker was there, and what remains can be compared directly
      // with the snapshot of the old installation. This shows that the installation was moved
      // aside whole.
      EXPECT_EQ(old.erase(std::string(kUpdateLeftoverMarker)), 1u) << "the copy is not marked";
      EXPECT_EQ(old, old_install_);
      EXPECT_EQ(remove_update_leftovers(install_dir()), 1);
    }
    EXPECT_EQ(names_in(root_.path()), root_names_) << "something left beside the installation";
  }

  static TempDir* keys_dir_;
  static KeyPair* key_;
  static KeyPair* other_key_;

  TempDir root_;  // holds only the installation and the "outside" directory
  // Release sources and the tool's output live here and not under root_, where they would count as
  // something left beside the installation.
  TempDir work_;
  UpdateServer server_;
  Runtime rt_{2, 2};
  RecordingUi ui_;
  PendingUpdate pending_;
  logger::Capture capture_;
  Bytes package_;
  std::string package_path_;
  std::map<std::string, std::string> old_install_;
  std::set<std::string> root_names_;
};

TempDir* UpdateTest::keys_dir_ = nullptr;
KeyPair* UpdateTest::key_ = nullptr;
KeyPair* UpdateTest::other_key_ = nullptr;

TEST_F(UpdateTest, CreateAcceptsBothKeyFormsAndRejectsEmptyOrMalformedKeys) {
  auto create = [&](std::string_view key) {
    return Updater::create("https://example.org/desktop/latest.json", key, "0.1.4", install_dir());
  };
  EXPECT_TRUE(create(key_->key_line).has_value());
  // The Base64 of the whole key file: 152 characters, or fewer when minisign writes a key id
  // with leading zeros dropped.
  auto file_form = key_->file_base64();
  EXPECT_TRUE(create(file_form).has_value()) << file_form;

  // The keys fail in different ways. The first 40 characters of the key line are still well-formed
  // Base64, ten groups of four, but give only 30 bytes, so looking at the characters alone would
  // accept them. Replacing the first two characters keeps the length and changes the algorithm,
  // and the four extra characters make the key too long.
  const std::string bad_keys[] = {
      "",
      "   ",
      "not base64 at all!",
      key_->key_line.substr(0, 40),
      "RU" + key_->key_line.substr(2),  // algorithm other than Ed25519
      key_->key_line + "AAAA",
      file_form.substr(0, 100),
  };
  for (const auto& key : bad_keys) {
    auto u = create(key);
    ASSERT_FALSE(u.has_value()) << key;
    EXPECT_FALSE(u.error().empty());
  }
  // The key is good in these three calls. What is refused is the ftp scheme, a current version
  // that does not parse, and the root directory, which has no folder beside it for a staging copy.
  EXPECT_FALSE(Updater::create("ftp://example.org/x", key_->key_line, "0.1.4", install_dir()));
  EXPECT_FALSE(Updater::create("https://example.org/x", key_->key_line, "0.1.x", install_dir()));
  EXPECT_FALSE(Updater::create("https://example.org/x", key_->key_line, "0.1.4", "/"));
}

// A newer version is published, so that only the empty key can be the reason for doing nothing.
// The request count of 0 shows that the key is looked at before the endpoint is asked.
TEST_F(UpdateTest, WithoutAKeyLogsNotConfiguredOnceAndAsksNothing) {
  publish("0.1.5");
  auto s = settings();
  s.pubkey = "";
  run_task(s);
  auto records = update_records(capture_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].message, "update: not configured (no updater public key)");
  EXPECT_EQ(server_.requests("/desktop/latest.json"), 0);
  EXPECT_TRUE(ui_.dialogs.empty());
  expect_old_installation_untouched();
}

TEST_F(UpdateTest, EndpointDownLogsCheckFailedOnly) {
  std::string url;
  {
    // A server started and stopped at once leaves an address with a port on which nothing listens
    // any more, so the connection fails without waiting for a timeout.
    UpdateServer gone;
    url = gone.url("/desktop/latest.json");
  }
  auto s = settings();
  s.endpoint_url = url;
  run_task(s);
  auto records = update_records(capture_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_TRUE(records[0].message.starts_with("update: check failed (" + url + ": "))
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(")"));
  EXPECT_TRUE(ui_.dialogs.empty());
}

TEST_F(UpdateTest, SameOrOlderVersionIsNoUpdate) {
  for (std::string version : {"0.1.4", "0.1.4.0", "0.1.3", "0.0.99", "0.01.4"}) {
    publish("0.1.5", [&](nlohmann::json& doc) { doc["version"] = version; });
    run_task(settings());
    EXPECT_TRUE(update_records(capture_).empty()) << version;
  }
  EXPECT_EQ(server_.requests("/desktop/latest.json"), 5);
  EXPECT_EQ(server_.requests(package_path_), 0);
  EXPECT_TRUE(ui_.dialogs.empty());
  expect_old_installation_untouched();
}

TEST_F(UpdateTest, MalformedOrForeignDocumentsFailTheCheck) {
  struct Case {
    std::string name;
    std::string body;  // served as the document; empty: answered 404
    std::string reason;
  };
  auto doc = publish("0.1.5");
  auto linux_entry = doc["platforms"]["linux-x86_64"];
  // Edits a copy of the good document, so each case differs from it in one place and has one
  // possible reason to fail.
  auto with = [&](const std::function<void(nlohmann::json&)>& edit) {
    auto d = doc;
    edit(d);
    return d.dump();
  };
  // `reason` is a part of the log line. Text that is no JSON, text after the document and a
  // repeated key share one reason. The repeated key is a case of its own because a JSON parser may
  // quietly keep one of the two values, and readers could then disagree about the version offered.
  const Case cases[] = {
      {"not found", "", "HTTP 404"},
      {"not JSON", "<html>", "not a JSON object"},
      {"trailing data", doc.dump() + " {}", "not a JSON object"},
      {"repeated key", R"({"version":"0.1.5","version":"0.1.6","platforms":{}})",
       "not a JSON object"},
      {"no version", with([](auto& d) { d.erase("version"); }), "no \"version\""},
      {"bad version", with([](auto& d) { d["version"] = "0.1.5-rc1"; }), "invalid version"},
      {"no platforms", with([](auto& d) { d.erase("platforms"); }), "no \"platforms\""},
      {"only another platform", with([&](auto& d) {
         // A good entry under the names of other platforms: its content is fine, so only the
         // platform name can decide.
         d["platforms"] = {{"windows-x86_64", linux_entry}, {"linux-aarch64", linux_entry}};
       }),
       "no package for linux-x86_64"},
      {"no url", with([](auto& d) { d["platforms"]["linux-x86_64"].erase("url"); }), "no \"url\""},
  };
  for (const auto& c : cases) {
    if (c.body.empty()) {
      server_.route("/desktop/latest.json",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    } else {
      server_.serve("/desktop/latest.json", c.body);
    }
    // A capture per case, so that the count below does not include lines of earlier cases.
    logger::Capture capture;
    run_task(settings());
    auto records = update_records(capture);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, Level::Info) << c.name;
    EXPECT_TRUE(records[0].message.starts_with("update: check failed (")) << c.name;
    EXPECT_NE(records[0].message.find(c.reason), std::string::npos)
        << c.name << ": " << records[0].message;
  }
  EXPECT_EQ(server_.requests(package_path_), 0);
  EXPECT_TRUE(ui_.dialogs.empty());
}

TEST_F(UpdateTest, ChoosesTheLinuxPackageAmongOthers) {
  auto doc = publish("0.1.5", [&](nlohmann::json& d) {
    auto entry = d["platforms"]["linux-x86_64"];
    d["platforms"]["windows-x86_64"] = {{"url", server_.url("/win.msi")}, {"signature", "x"}};
    d["platforms"]["darwin-aarch64"] = {{"url", server_.url("/mac.tgz")}, {"signature", "x"}};
    d["extra"] = "ignored";
  });
  auto updater =
      Updater::create(server_.url("/desktop/latest.json"), key_->key_line, "0.1.4", install_dir());
  ASSERT_TRUE(updater.has_value());
  // The result has two layers: the outer one holds an error if the check failed, the inner one is
  // empty if there is no newer version. Both have to be tested before the update is used.
  auto update = (*updater)->check();
  ASSERT_TRUE(update.has_value()) << update.error();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "0.1.5");
  EXPECT_EQ((*update)->url, server_.url(package_path_));
  EXPECT_EQ((*update)->signature, doc["platforms"]["linux-x86_64"]["signature"]);
}

TEST_F(UpdateTest, NewerVersionByNumberNotByText) {
  // "0.1.10" is newer than "0.1.9" although it sorts before it as text.
  publish("0.1.10");
  auto s = settings();
  s.current_version = "0.1.9";
  run_task(s);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].message,
            "Tessary 0.1.10 is ready to install. Restart now? (Otherwise it installs when you "
            "close the game.)");
}

TEST_F(UpdateTest, AcceptsPrehashedAndLegacySignaturesWithEitherKeyForm) {
  publish("0.1.5");
  // Covers the four combinations of signature form and key form. The Update is built by hand and
  // passed straight to download(), because publish() offers only the signature that the release
  // tool made.
  for (bool legacy : {false, true}) {
    for (const auto& key : {key_->key_line, key_->file_base64()}) {
      auto updater =
          Updater::create(server_.url("/desktop/latest.json"), key, "0.1.4", install_dir());
      ASSERT_TRUE(updater.has_value());
      Update update{"0.1.5", server_.url(package_path_),
                    sign(*key_, package_, release_comment("0.1.5"), legacy)};
      // The signature's second line starts with its algorithm in Base64: "Ed", the legacy form
      // over the package itself, reads "RW", and "ED", the form over a hash of it, reads "RU".
      // This makes sure that the tool produced the form under test.
      EXPECT_EQ(update.signature.find(legacy ? "\nRW" : "\nRU") != std::string::npos, true);
      auto bytes = (*updater)->download(update);
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(*bytes, package_);
    }
  }
}

// Some servers label a .tar.gz as gzip-coded content. The package is the bytes as served: no
// coding is asked for, and none is undone.
TEST_F(UpdateTest, PackageLabelledAsGzipCodedIsTakenAsServed) {
  publish("0.1.5");
  std::mutex mu;
  std::string accept_encoding = "unset";
  server_.route(package_path_, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(package_, "application/gzip");
  });
  auto updater =
      Updater::create(server_.url("/desktop/latest.json"), key_->key_line, "0.1.4", install_dir());
  ASSERT_TRUE(updater.has_value());
  auto bytes = (*updater)->download(
      Update{"0.1.5", server_.url(package_path_), sign(*key_, package_, release_comment("0.1.5"))});
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_TRUE(*bytes == package_);
  std::lock_guard lock(mu);
  EXPECT_EQ(accept_encoding, "");
}

TEST_F(UpdateTest, DownloadFailuresInstallNothing) {
  struct Case {
    std::string name;
    // Changes what is served after publish(); may change the document's signature.
    std::function<void(nlohmann::json& doc)> arrange;
    std::string reason;
    // 512 MiB unless a case sets its own limit, so the size does not matter in the others.
    std::size_t max_package_bytes = std::size_t{512} << 20;
  };
  publish("0.1.5");  // names the package path the cases refer to
  auto set_signature = [](nlohmann::json& doc, std::string sig) {
    doc["platforms"]["linux-x86_64"]["signature"] = std::move(sig);
  };
  const Case cases[] = {
      {"signed by another key",
       [&](auto& doc) {
         set_signature(doc, sign(*other_key_, package_, release_comment("0.1.5")));
       },
       "made with another key"},
      {"package changed after signing",
       [&](auto&) {
         auto changed = package_;
         // Flips the lowest bit of one byte in the middle. The length stays the same, so only the
         // content can give the change away.
         changed[changed.size() / 2] ^= 1;
         server_.serve(package_path_, changed);
       },
       "does not match the package"},
      {"truncated package",
       [&](auto&) { server_.serve(package_path_, package_.substr(0, package_.size() / 2)); },
       "does not match the package"},
      {"connection closed mid-body",
       [&](auto&) {
         // Handlers get their own copy: a slow one may outlive its case.
         server_.route(package_path_,
                       [body = package_](const httplib::Request&, httplib::Response& res) {
                         // Announces the full length, sends half of it and returns false, which
                         // makes the server drop the connection. The client sees a body shorter
                         // than promised. Only the package address is expected in the log line,
                         // not the wording of the transport error.
                         res.set_content_provider(body.size(), "application/octet-stream",
                                                  [body](size_t, size_t, httplib::DataSink& sink) {
                                                    sink.write(body.data(), body.size() / 2);
                                                    return false;
                                                  });
                       });
       },
       server_.url(package_path_)},
      {"trusted comment altered",
       [&](auto& doc) {
         std::string sig = doc["platforms"]["linux-x86_64"]["signature"];
         auto at = sig.find("version:0.1.5");
         // Both texts have 13 characters, so only the last digit changes. The signature over the
         // package still holds; the second signature in the file, which covers the trusted
         // comment, no longer does.
         sig.replace(at, 13, "version:0.1.6");
         set_signature(doc, sig);
       },
       "trusted comment does not verify"},
      {"old release served as newer",
       [&](auto& doc) { set_signature(doc, sign(*key_, package_, release_comment("0.1.3"))); },
       "does not name version 0.1.5"},
      {"package of another platform",
       [&](auto& doc) {
         // Signed with the right key and for the right version, so the platform name alone is
         // wrong.
         set_signature(doc, sign(*key_, package_, "version:0.1.5 platform:windows-x86_64"));
       },
       "does not name version 0.1.5 for platform linux-x86_64"},
      {"plain minisign comment",
       [&](auto& doc) { set_signature(doc, sign(*key_, package_, "timestamp:1 file:pkg")); },
       "trusted comment"},
      {"garbage signature", [&](auto& doc) { set_signature(doc, "garbage"); },
       "malformed signature"},
      {"package missing", [&](auto&) { server_.route(package_path_, {}); }, "HTTP 404"},
      {"package over the size limit", [](auto&) {}, "body larger than 100 bytes", 100},
      {"endless body",
       [&](auto&) {
         server_.route(package_path_, [this](const httplib::Request&, httplib::Response& res) {
           // A chunked response has no Content-Length, so the client cannot refuse it up front and
           // has to count while it reads. The limit of 1048576 bytes is 16 blocks of 65536; the
           // next byte is too much.
           res.set_chunked_content_provider(
               "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                 std::string block(65536, 'x');
                 // Ends when the client hangs up, which makes write() fail, or when the server
                 // stops. Without the second condition the server's destructor might wait for this
                 // handler.
                 return !server_.stopping() && sink.write(block.data(), block.size());
               });
         });
       },
       "body larger than 1048576 bytes", std::size_t{1} << 20},
      {"stalled body",
       [&](auto&) {
         server_.route(package_path_, [this, body = package_](const httplib::Request&,
                                                              httplib::Response& res) {
           res.set_content_provider(body.size(), "application/octet-stream",
                                    [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                      // The first 100 bytes arrive and then nothing for up to 10
                                      // seconds (200 sleeps of 50 ms). That is longer than the
                                      // client's read timeout of 2 seconds and shorter than its
                                      // total of 20, so the read timeout is what ends the
                                      // download.
                                      if (offset == 0) return sink.write(body.data(), 100);
                                      for (int i = 0; i < 200 && !server_.stopping(); ++i) {
                                        std::this_thread::sleep_for(50ms);
                                      }
                                      return false;
                                    });
         });
       },
       server_.url(package_path_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good package and its route back after the case before. publish() has also served
    // the document, so it is served again once arrange() has changed it.
    auto doc = publish("0.1.5");
    c.arrange(doc);
    server_.serve("/desktop/latest.json", doc.dump());
    logger::Capture capture;
    auto s = settings();
    s.options.max_package_bytes = c.max_package_bytes;
    run_task(s);
    auto records = update_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("update: download failed (")) << records[0].message;
    EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << records[0].message;
    EXPECT_TRUE(ui_.dialogs.empty());
    // A failed download must leave nothing for the exit hook to install. take() also empties the
    // slot, so the next case starts clean.
    EXPECT_FALSE(pending_.take().has_value());
    expect_old_installation_untouched();
  }
}

TEST_F(UpdateTest, LaterKeepsTheUpdateUntilExit) {
  publish("0.1.5");
  run_task(settings());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0], (UpdateDialog{"Update ready",
                                          "Tessary 0.1.5 is ready to install. Restart now? "
                                          "(Otherwise it installs when you close the game.)",
                                          "Restart now", "Later"}));
  ui_.answer(false);
  // Until the exit hook runs (a killed process never runs it) nothing is installed.
  expect_old_installation_untouched();
  EXPECT_EQ(ui_.restarts, 0);

  // The exit hook installs and also deletes the replaced copy, which is why the check below
  // expects nothing left beside the installation. A restart is not asked for, since the program is
  // closing anyway.
  install_pending_on_exit(pending_);
  expect_new_installation();
  EXPECT_EQ(ui_.restarts, 0);
  EXPECT_TRUE(update_records(capture_).empty());
  // The slot is empty now: a second exit hook does nothing.
  install_pending_on_exit(pending_);
  EXPECT_TRUE(update_records(capture_).empty());
}

TEST_F(UpdateTest, LaterAndNoCleanExitInstallsNothing) {
  publish("0.1.5");
  {
    PendingUpdate pending;
    rt_.block_on(run_update_task(settings(), ui_, pending, rt_.blocking()));
    ui_.answer(false);
  }  // the process ends without its exit hook: the pending update is gone
  expect_old_installation_untouched();
  EXPECT_EQ(ui_.restarts, 0);
  EXPECT_TRUE(update_records(capture_).empty());
}

TEST_F(UpdateTest, RestartNowInstallsThenRestarts) {
  publish("0.1.5");
  run_task(settings());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  // The answer comes on the window's thread, which only hands the install over and goes on.
  ui_.answer(true);
  // The install runs on another thread, and the restart comes after it, so the new files are in
  // place once the counter goes up.
  ASSERT_TRUE(test::eventually([&] { return ui_.restarts > 0; }, 20s));
  EXPECT_NE(ui_.restart_thread_id(), std::this_thread::get_id())
      << "installed on the thread that answered the dialog";
  expect_new_installation(/*replaced_copy_left=*/true);
  EXPECT_EQ(ui_.restarts, 1);
  // The slot is empty after the install, so an exit hook that runs during the restart does not
  // install the same update again.
  EXPECT_FALSE(pending_.take().has_value());
  EXPECT_TRUE(update_records(capture_).empty());
}

TEST_F(UpdateTest, FailedInstallAfterRestartNowDropsTheUpdate) {
  publish("0.1.5");
  run_task(settings());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  // The staging directory's name is taken by a file, so installing cannot start.
  auto staging = root_ / fmt::format("app.staging-{}", ::getpid());
  write_file(staging, "not yours");
  ui_.answer(true);
  // The failure happens on another thread and shows only as a log line, so the test waits for
  // that.
  ASSERT_TRUE(test::eventually([&] { return !update_records(capture_).empty(); }, 20s));
  EXPECT_EQ(ui_.restarts, 0);
  auto records = update_records(capture_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_TRUE(
      records[0].message.starts_with("update: install failed (cannot create " + staging.string()))
      << records[0].message;
  EXPECT_EQ(read_file(staging), "not yours");
  // With the obstacle gone an install would now succeed. The checks below therefore prove that the
  // failed update was dropped and not kept for the exit hook.
  fs::remove(staging);
  install_pending_on_exit(pending_);
  expect_old_installation_untouched();
  EXPECT_EQ(update_records(capture_).size(), 1u);
}

TEST_F(UpdateTest, FailedInstallAtExitIsLogged) {
  publish("0.1.5");
  run_task(settings());
  ui_.answer(false);
  auto old = root_ / fmt::format("app.old-{}", ::getpid());
  // Takes the name to which the old installation has to be moved. Unpacking goes through, and the
  // failure comes at the first rename, with the old installation still in its place.
  write_file(old, "not yours");
  install_pending_on_exit(pending_);
  auto records = update_records(capture_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("update: install on exit failed: cannot move " +
                                             install_dir().string()))
      << records[0].message;
  EXPECT_EQ(read_file(old), "not yours");
  fs::remove(old);
  expect_old_installation_untouched();
}

// Installing fails without touching the installation whatever is in the way of the renames.
TEST_F(UpdateTest, InstallFailuresLeaveTheOldInstallationWhole) {
  publish("0.1.5");
  // The endpoint is never asked: install() gets the update and the package bytes directly, so
  // neither this address nor the empty one in `update` is used.
  auto updater = Updater::create("https://example.org/x", key_->key_line, "0.1.4", install_dir());
  ASSERT_TRUE(updater.has_value());
  Update update{"0.1.5", "", sign(*key_, package_, release_comment("0.1.5"))};
  auto pid = ::getpid();
  struct Case {
    std::string name;
    fs::path blocker;
    bool directory;
  };
  // The empty directory at the old name is the subtle case: rename() can replace an empty
  // directory without an error, so the system call does not guard this name by itself. The
  // directory must still be there and empty afterwards.
  const Case cases[] = {
      {"staging name taken by a file", root_ / fmt::format("app.staging-{}", pid), false},
      {"staging name taken by a directory", root_ / fmt::format("app.staging-{}", pid), true},
      {"old name taken by a file", root_ / fmt::format("app.old-{}", pid), false},
      {"old name taken by an empty directory", root_ / fmt::format("app.old-{}", pid), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.directory) {
      fs::create_directory(c.blocker);
    } else {
      write_file(c.blocker, "blocker");
    }
    auto result = (*updater)->install(update, package_);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(snapshot(install_dir()), old_install_);
    // One more than before, for the obstacle itself. The cases with the old name taken fail after
    // unpacking, so this also shows that their staging folder was removed.
    EXPECT_EQ(names_in(root_.path()).size(), root_names_.size() + 1);
    if (c.directory) {
      EXPECT_TRUE(fs::is_empty(c.blocker));
    } else {
      EXPECT_EQ(read_file(c.blocker), "blocker");
    }
    fs::remove(c.blocker);
  }
  // A package that does not match the signature is refused before anything is written.
  auto changed = package_;
  changed.back() ^= 1;
  auto refused = (*updater)->install(update, changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("does not match the package"), std::string::npos);
  expect_old_installation_untouched();

  // The same updater and package now succeed, which shows that the failures above came from the
  // obstacles and the changed byte.
  auto ok = (*updater)->install(update, package_);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  expect_new_installation(/*replaced_copy_left=*/true);
}

// What installs leave beside the installation (marked as made for an update) is deleted when its
// process is this one or has ended, and nothing else is: a folder merely named like a leftover is
// somebody's.

// A player who unpacked the program into a folder of their own files, laid out as packages were
// before they listed their files (no list): "Restart now" and the new version's start-up sweep
// leave every file that is not the installation's as it was, byte for byte, and the program is
// the new version. A second update, now by the installation's own list, removes what the newer
// version no longer has and still nothing else.
TEST_F(UpdateTest, PlayerFilesBesideTheProgramSurviveUpdates) {
  // The random bytes come from fixed seeds, so any change shows and a failure can be repeated.
  // lib/mine.txt lies in a folder that the package also brings, so the update can neither swap nor
  // delete that folder as a whole.
  const std::map<std::string, Bytes> player = {
      {"taxes-2024.pdf", test::random_bytes(300000, 11)},
      {"IMG_0001.jpg", test::random_bytes(200000, 12)},
      {"notes/todo.txt", "buy milk\n"},
      {"lib/mine.txt", "a player's file in a folder the new version also has"},
  };
  for (const auto& [rel, bytes] : player) write_file(install_dir() / rel, bytes);
  // Installed by the earlier release tool: the desktop entry is the installation's too.
  write_file(install_dir() / "share/applications/org.example.tessary.desktop", "old entry");
  write_file(release_src() / "share/applications/org.example.tessary.desktop", "new entry");
  // Beside the folder, one named like a leftover of an update that the program never made.
  const auto foreign = root_ / "app.old-999999";
  write_file(foreign / "IMG_0002.jpg", "another photo");
  // Read again here, because root_names_ was taken before the foreign folder existed.
  const auto names_beside = names_in(root_.path());
  auto with_app_id = [this](std::string version) {
    auto s = settings();
    s.current_version = std::move(version);
    // Matches the file name of the desktop entry above. The old installation has no list of its
    // files, yet the update replaces this entry too, as the check for "new entry" shows.
    s.options.app_id = "org.example.tessary";
    return s;
  };
  auto expect_player_files = [&] {
    for (const auto& [rel, bytes] : player) {
      ASSERT_TRUE(fs::exists(install_dir() / rel)) << rel;
      // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print hundreds of
      // kilobytes of random bytes on a failure.
      EXPECT_TRUE(read_file(install_dir() / rel) == bytes) << rel << " changed";
    }
    EXPECT_EQ(read_file(foreign / "IMG_0002.jpg"), "another photo");
    EXPECT_EQ(names_in(root_.path()), names_beside) << "something left beside the installation";
  };

  publish("0.1.5");
  run_task(with_app_id("0.1.4"));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  ui_.answer(true);
  ASSERT_TRUE(test::eventually([&] { return ui_.restarts > 0; }, 20s))
      << (update_records(capture_).empty() ? "" : update_records(capture_)[0].message);
  // The new version starts: its update task sweeps what the update left, and finds no newer one.
  run_task(with_app_id("0.1.5"));
  expect_player_files();
  auto got = snapshot(install_dir());
  EXPECT_EQ(got["tess-desktop"], "file 755 new program");
  EXPECT_EQ(got["seed/seed.json"], "file 644 {\"new\":true}");
  EXPECT_EQ(got["lib/libgame.so.1"], "file 644 library");
  EXPECT_EQ(got["share/applications/org.example.tessary.desktop"], "file 644 new entry");
  EXPECT_TRUE(fs::is_regular_file(install_dir() / kInstalledFilesName));
  // Only the level is checked: Info lines are allowed here, while a warning fails the test.
  for (const auto& r : update_records(capture_)) EXPECT_EQ(r.level, Level::Info) << r.message;

  // The next version no longer has lib/ nor the desktop entry, and a new executable.
  fs::remove_all(release_src() / "lib");
  fs::remove_all(release_src() / "share");
  // Overwriting an existing file keeps its mode, so the 755 set in SetUp() still holds for the
  // check below.
  write_file(release_src() / "tess-desktop", "newer program");
  publish("0.1.6");
  run_task(with_app_id("0.1.5"));
  ASSERT_EQ(ui_.dialogs.size(), 2u);
  // The first update went through "Restart now"; this one goes through "Later" and the exit hook,
  // so both ways of installing are tried with the player's files in place.
  ui_.answer(false);
  install_pending_on_exit(pending_);  // and deletes what the install left beside
  expect_player_files();
  got = snapshot(install_dir());
  EXPECT_EQ(got["tess-desktop"], "file 755 newer program");
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_dir() / "lib/libgame.so.1")));
  // If only the library were deleted, this link would dangle, and exists() without
  // symlink_status() would then call it gone. The lib folder itself stays, as it holds the
  // player's mine.txt, while share has nothing left in it and goes.
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_dir() / "lib/libgame.so")));
  EXPECT_FALSE(fs::exists(install_dir() / "share")) << "an emptied folder of its own stays";
  for (const auto& r : update_records(capture_)) EXPECT_EQ(r.level, Level::Info) << r.message;
}

// A name the new version needs is taken by something of the player's in the installation's
// folder: the update is refused with the install-failed line, and nothing is overwritten, moved,
// or written through a link.
TEST_F(UpdateTest, PlayerFileWhereTheNewVersionNeedsTheNameRefusesTheUpdate) {
  // Gives the release a file at the top level for the first case to collide with. The photo on the
  // next line collides with nothing and is there to show whether a refused update moves
  // bystanders.
  write_file(release_src() / "README.txt", "new readme");
  write_file(install_dir() / "IMG_0001.jpg", "a photo");
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path taken;
  };
  const Case cases[] = {
      {"a file the new version adds",
       [&] { write_file(install_dir() / "README.txt", "the player's notes"); },
       install_dir() / "README.txt"},
      {"a file where the new version has a folder",
       [&] { write_file(install_dir() / "lib", "the player's list"); }, install_dir() / "lib"},
      {"a link where the new version has a folder",
       [&] { fs::create_directory_symlink(root_ / "outside", install_dir() / "lib"); },
       install_dir() / "lib"},
  };
  publish("0.1.5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken with the obstacle in place, since old_install_ knows neither that nor the photo.
    const auto before = snapshot(install_dir());
    // capture_ collects over all cases, so each case waits for one line more than there was before
    // it.
    const auto earlier = update_records(capture_).size();
    run_task(settings());
    // The download succeeds and the dialog is shown; the collision is only reported once the
    // player has agreed to the install.
    ui_.answer(true);
    ASSERT_TRUE(test::eventually([&] { return update_records(capture_).size() > earlier; }, 20s));
    auto records = update_records(capture_);
    ASSERT_EQ(records.size(), earlier + 1);
    EXPECT_EQ(records.back().level, Level::Warn);
    EXPECT_TRUE(records.back().message.starts_with("update: install failed (" + c.taken.string() +
                                                   " is not a file of this installation"))
        << records.back().message;
    EXPECT_EQ(ui_.restarts, 0);
    EXPECT_EQ(snapshot(install_dir()), before);
    EXPECT_EQ(names_in(root_.path()), root_names_) << "something left beside the installation";
    // In the link case, a library unpacked through the linked lib folder would turn up here.
    EXPECT_EQ(names_in(root_ / "outside"), std::set<std::string>{"target"});
    // Deletes the link itself, not the folder it points to, so the next case finds the name free.
    fs::remove(c.taken);
  }
}


TEST_F(UpdateTest, HostileArchivesAreRefusedAndTheInstallationUntouched) {
  UpdaterOptions options;
  // 1 MiB. The last case unpacks to 2 MiB of zeros, which gzip shrinks to very little, so a limit
  // on the size of the package would not catch it.
  options.max_unpacked_bytes = 1 << 20;
  auto updater =
      Updater::create("https://example.org/x", key_->key_line, "0.1.4", install_dir(), options);
  ASSERT_TRUE(updater.has_value());
  auto outside = (root_ / "outside").string();
  // A valid program entry put first in each case, so that the package would be acceptable but for
  // the entries after it.
  const TarEntry program{"tess-desktop", Kind::File, "new program", 0755};
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    // A part of the error that tells which rule refused the package, so a case cannot pass by
    // breaking some other rule.
    std::string reason;
  };
  // The link chains show why comparing text is not enough. d/l1 points to "..", the package root,
  // which is allowed. l2 points to d/l1/../outside: as text that shortens to d/outside, but on
  // disk d/l1 is the root and the next ".." leaves it. A file entry below a link is refused for
  // its own path, even if the link stays inside the package, as with s pointing to sub. Hard links
  // must name a regular file that the package already contains.
  const Case cases[] = {
      {"absolute path", {program, {outside + "/abs", Kind::File, "x"}}, "absolute path"},
      {"parent directory", {program, {"../outside/up", Kind::File, "x"}}, "\"..\""},
      {"parent inside a path", {program, {"a/../../outside/up", Kind::File, "x"}}, "\"..\""},
      {"dot then parent", {program, {"./../outside/up", Kind::File, "x"}}, "\"..\""},
      {"symlink to /etc", {program, {"etc", Kind::Symlink, "/etc"}}, "outside the package"},
      {"symlink to ../..", {program, {"up", Kind::Symlink, "../.."}}, "outside the package"},
      {"nested symlink leaving",
       {program, {"a/b/c", Kind::Symlink, "../../../outside"}},
       "outside the package"},
      {"symlink chain leaving",
       {program, {"d/l1", Kind::Symlink, ".."}, {"l2", Kind::Symlink, "d/l1/../outside"}},
       "outside the package"},
      {"file written through a symlink",
       {program,
        {"d/l1", Kind::Symlink, ".."},
        {"l2", Kind::Symlink, "d/l1/.."},
        {"l2/outside/evil", Kind::File, "x"}},
       "through a file or symbolic link"},
      {"file written through an inside symlink",
       {program,
        {"sub/keep", Kind::File, "x"},
        {"s", Kind::Symlink, "sub"},
        {"s/x", Kind::File, ""}},
       "through a file or symbolic link"},
      {"hard link to /etc/passwd", {program, {"h", Kind::Hardlink, "/etc/passwd"}}, "hard link"},
      {"hard link outside", {program, {"h", Kind::Hardlink, "../outside/target"}}, "hard link"},
      {"hard link to a missing name", {program, {"h", Kind::Hardlink, "missing"}}, "hard link"},
      {"hard link to a symlink",
       {program, {"s", Kind::Symlink, "tess-desktop"}, {"h", Kind::Hardlink, "s"}},
       "hard link"},
      {"character device", {program, {"null", Kind::CharDevice, ""}}, "character device"},
      {"block device", {program, {"disk", Kind::BlockDevice, ""}}, "block device"},
      {"FIFO", {program, {"pipe", Kind::Fifo, ""}}, "FIFO"},
      {"name used twice",
       {program, {"d", Kind::Dir, ""}, {"d", Kind::Symlink, "."}},
       "named twice"},
      {"file replaced by a symlink",
       {program, {"tess-desktop", Kind::Symlink, "seed"}},
       "named twice"},
      {"root entry as a symlink", {program, {".", Kind::Symlink, ".."}}, "not a directory"},
      {"unpacks beyond the limit",
       {program, {"big", Kind::File, std::string(2 << 20, '\0')}},
       "size limit"},
  };
  std::vector<std::pair<std::string, Bytes>> packages;
  for (const auto& c : cases) packages.emplace_back(c.name, make_tar(c.entries));
  // Random bytes hardly compress, so cutting the archive in half cuts into the file's data and not
  // just the end of the archive.
  auto damaged = make_tar({program, {"data", Kind::File, test::random_bytes(100000, 7)}});
  packages.emplace_back("truncated archive", damaged.substr(0, damaged.size() / 2));
  packages.emplace_back("not an archive", test::random_bytes(5000, 8));

  for (std::size_t i = 0; i < packages.size(); ++i) {
    const auto& [name, package] = packages[i];
    SCOPED_TRACE(name);
    // Each package is properly signed, so the signature check lets it through and the refusal has
    // to come from unpacking. The "unpack: " prefix below confirms that.
    Update update{"0.1.5", "", sign(*key_, package, release_comment("0.1.5"))};
    auto result = (*updater)->install(update, package);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("unpack: ")) << result.error();
    // The first packages match `cases` by index. The two added after them have no entry there, so
    // only their prefix is checked.
    if (i < std::size(cases)) {
      EXPECT_NE(result.error().find(cases[i].reason), std::string::npos) << result.error();
    }
    expect_old_installation_untouched();
    // Catches new files that were written outside, which comparing the content of outside/target
    // alone would miss.
    EXPECT_EQ(names_in(root_ / "outside"), std::set<std::string>{"target"});
  }
}


TEST_F(UpdateTest, StopEndsAStalledDownloadPromptly) {
  publish("0.1.5");
  server_.route(package_path_, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package_.size(), "application/octet-stream",
                             [this](size_t, size_t, httplib::DataSink&) {
                               // Sends nothing for up to 30 seconds (600 sleeps of 50 ms). That is
                               // more than the 20 seconds allowed below, so the test cannot pass
                               // merely because the server gave up.
                               for (int i = 0; i < 600 && !server_.stopping(); ++i) {
                                 std::this_thread::sleep_for(50ms);
                               }
                               return false;
                             });
  });
  std::stop_source stop;
  UpdaterOptions options;
  options.read_timeout = 120s;
  // The token is part of the updater's options, so one request_stop() from another thread reaches
  // a download that is already running. check() has finished before that.
  options.stop = stop.get_token();
  auto updater = Updater::create(server_.url("/desktop/latest.json"), key_->key_line, "0.1.4",
                                 install_dir(), options);
  ASSERT_TRUE(updater.has_value());
  auto update = (*updater)->check();
  ASSERT_TRUE(update.has_value() && update->has_value());
  std::thread stopper([&] {
    // Gives download() time to get as far as waiting for the body.
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = Clock::now();
  auto bytes = (*updater)->download(**update);
  // Joined before the first ASSERT, which may return from the test: destroying a std::thread that
  // is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().find("cancelled"), std::string::npos) << bytes.error();
  // Far below the read timeout: the stop ended it, not a time limit.
  EXPECT_LT(Clock::now() - started, 20s);
}

// An installation this user cannot replace: the check still runs, but nothing is downloaded, no
// dialog is shown and one Info line says so. Root writes almost anywhere, so the refusal is made
// real: an immutable folder, or a read-only bind mount over the installation.
TEST_F(UpdateTest, DamagedOrUnreadableFileListDownloadsNothing) {
  const auto list = install_dir() / std::string(kInstalledFilesName);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"a line leaves the installation", [&] { write_file(list, "tess-desktop\n../outside/target\n"); },
       " is damaged"},
      {"a folder in its place", [&] { fs::create_directories(list / "x"); }, " is not a file list"},
  };
  publish("0.1.5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto earlier = update_records(capture_).size();
    run_task(settings());
    fs::remove_all(list);
    EXPECT_TRUE(ui_.dialogs.empty());
    EXPECT_EQ(server_.requests(package_path_), 0) << "the package was downloaded";
    auto records = update_records(capture_);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].message,
              "update: version 0.1.5 is available, but this installation cannot be updated by "
              "this user (" + list.string() + c.why + ")");
    expect_old_installation_untouched();
  }
}

TEST_F(UpdateTest, InstallationThisUserCannotUpdateDownloadsNothing) {
  struct ReadOnlyMount {
    explicit ReadOnlyMount(const fs::path& dir) : dir_(dir) {
      auto q = quoted(dir);
      active = std::system(
                   fmt::format("mount --bind {} {} && mount -o remount,bind,ro {} {}", q, q, q, q)
                       .c_str()) == 0;
    }
    ~ReadOnlyMount() {
      (void)std::system(fmt::format("umount {} 2>/dev/null", quoted(dir_)).c_str());
    }
    fs::path dir_;
    bool active = false;
  };
  struct Case {
    const char* name;
    fs::path refused;               // the folder the line names
    std::function<bool()> protect;  // makes it read-only; false if that cannot be done here
  };
  std::unique_ptr<test::WriteProtect> protect;
  std::unique_ptr<ReadOnlyMount> mount;
  const Case cases[] = {
      {"the folder holding the installation is immutable", root_.path(),
       [&] {
         protect = std::make_unique<test::WriteProtect>(root_.path());
         return protect->active();
       }},
      {"the installation folder is immutable", install_dir(),
       [&] {
         protect = std::make_unique<test::WriteProtect>(install_dir());
         return protect->active();
       }},
      {"the installation is a read-only mount", install_dir(),
       [&] {
         mount = std::make_unique<ReadOnlyMount>(install_dir());
         return mount->active;
       }},
  };
  publish("0.1.5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto earlier = update_records(capture_).size();
    const auto downloads = server_.requests(package_path_);
    if (!c.protect()) {
      protect.reset();
      mount.reset();
      GTEST_SKIP() << "cannot make the installation read-only here";
    }
    run_task(settings());
    protect.reset();
    mount.reset();
    EXPECT_TRUE(ui_.dialogs.empty());
    EXPECT_EQ(server_.requests(package_path_), downloads) << "the package was downloaded";
    auto records = update_records(capture_);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_TRUE(records[0].message.starts_with(
        "update: version 0.1.5 is available, but this installation cannot be updated by this "
        "user (" +
        c.refused.string() + ": "))
        << records[0].message;
    install_pending_on_exit(pending_);
    expect_old_installation_untouched();
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tess

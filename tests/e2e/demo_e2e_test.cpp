// The demo game (Tessary Mosaic) in the real window, as a game team would first see it:
// generated and published by tess-publish, served by tess-devserver on the e2e origin's port, and
// played by tess-desktop-e2e under Xvfb (tests/e2e/under-x) with a private HOME and XDG
// directories. The page's own load report, which the program forwards to the dev server's
// "/api/loaded", says how many assets loaded and how many failed; a screenshot of the window shows
// whether the game was painted.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child_process.h"
#include "config.h"
#include "dev_server.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::command_output;
using test::eventually;
using test::shell_quote;

constexpr const char* kStamp = "demo1";
// A painted game screen (mosaic tiles, backgrounds, anti-aliased text) has tens of thousands of
// colours; a blank window has one, the loading or error screen (text on a flat colour) far fewer.
constexpr long kPaintedColours = 10000;

// Number of files below `root`.
std::size_t file_count(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.is_regular_file();
  return n;
}

// The load reports the dev server has received so far.
json load_reports(int port) {
  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/api/loaded");
  if (!res || res->status != 200) return json::array();
  return json::parse(res->body, nullptr, false)["reports"];
}

// Takes a screenshot of the window's area of the screen into `shot`; returns its number of
// distinct colours (0 when the screenshot failed).
long screenshot(const fs::path& shot) {
  if (!command_output("import -window root -crop 1280x800+0+0 +repage " +
                      shell_quote(shot.string()))) {
    return 0;
  }
  const auto colours = command_output("identify -format %k " + shell_quote(shot.string()));
  return colours ? std::stol(*colours) : 0;
}

TEST(DemoInTheWindow, LoadsEveryAssetAndPaintsTheGame) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
  test::TempDir home;
  const fs::path demo = TESS_DEMO_DIR;
  const fs::path assets = home / "assets", site = home / "site";
  ASSERT_TRUE(command_output("python3 " + shell_quote((demo / "generate-assets.py").string()) +
                             " " + shell_quote(assets.string()) + " >/dev/null"));
  ASSERT_TRUE(command_output(shell_quote(TESS_PUBLISH_EXE) + " --quiet --client " +
                             shell_quote((demo / "client").string()) + " --assets " +
                             shell_quote(assets.string()) + " --stamp " + kStamp + " --out " +
                             shell_quote(site.string()) + " 2>&1"));
  const std::size_t asset_files = file_count(assets);

  test::DevServer server(TESS_DEVSERVER_EXE, site, TESS_E2E_PORT);
  ASSERT_EQ(server.port(), TESS_E2E_PORT) << "port " << TESS_E2E_PORT << " is taken";

  fs::create_directories(home / "config");
  const auto env = test::environment_with({{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"NO_AT_BRIDGE", "1"},
                                           // The renderer whose drawing a screen grab sees.
                                           {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
  const fs::path output = home / "program-output.txt";
  test::ChildProcess program({TESS_E2E_PROGRAM}, env, output);
  ASSERT_TRUE(program.started());
  const auto program_output = [&] {
    return fs::exists(output) ? test::read_file(output) : std::string();
  };

  json reports;
  ASSERT_TRUE(
      eventually([&] { return !(reports = load_reports(server.port())).empty(); }, 30s, 100ms))
      << "the demo sent no load report; program output:\n"
      << program_output() << "\ndev server log:\n"
      << server.output();
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  const json expected = {
      {"assets", asset_files}, {"failed", 0}, {"stamp", kStamp}, {"version", config::kVersion}};
  EXPECT_EQ(reports[0], expected);

  // Every asset came through the program from the dev server under its stamp, and nothing the
  // program asked for was missing there.
  std::size_t stamped_assets = 0;
  for (const std::string& line : test::lines_of(server.output())) {
    if (line.starts_with("listening on ")) continue;
    const auto target_end = line.find(' ', line.find(' ') + 1);
    ASSERT_NE(target_end, std::string::npos) << line;
    const std::string status = line.substr(target_end + 1, 3);
    EXPECT_EQ(status, "200") << line;
    const std::string prefix = std::string("GET /assets/v1/s.") + kStamp + "/";
    stamped_assets += line.starts_with(prefix) && line.find("/manifest/") == std::string::npos;
  }
  EXPECT_EQ(stamped_assets, asset_files);

  // The game screen is painted once loading has ended; wait for a screen grab that shows it.
  const fs::path shot = home / "demo-window.png";
  long colours = 0;
  EXPECT_TRUE(
      eventually([&] { return (colours = screenshot(shot)) >= kPaintedColours; }, 10s, 100ms))
      << "the window shows " << colours << " colours: blank or not the game";
  if (const char* keep = std::getenv("TESS_DEMO_SCREENSHOT")) {
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  }

  // Closed as a user closes it: the program ends by itself.
  const auto window = command_output("xdotool search --onlyvisible --name '^Tessary$' | head -1");
  ASSERT_TRUE(window && !window->empty());
  ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + *window));
  const auto status = program.wait_exit(5s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describe_wait_status(*status) << program_output();
}

}  // namespace
}  // namespace tess

// The WebView2 window's one document script (page_scripts.h: the page guard, the problem reporter
// and the close helper behind the bridge to window.chrome.webview) run in Node.js over a small
// stand-in for the page's window and document: what it posts to the program, in the form the
// Windows window reads, and what it leaves behind for the page. Skipped without `node` on PATH.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/page_scripts.h"
#include "child_process.h"
#include "test_support.h"

namespace tess {
namespace {

using nlohmann::json;

// Runs the script in a stand-in page (`frame`: "top" or "child") and prints one JSON report.
constexpr std::string_view kHarness = R"JS(
const fs = require('fs');
const [scriptPath, frame] = process.argv.slice(2);
const posted = [];
const listeners = {};
const on = (key) => (type, f) => { (listeners[key + type] ||= []).push(f); };
const fire = (key, e) => { for (const f of listeners[key + e.type] || []) f(e); };
global.window = global;
global.top = frame === 'top' ? global : {};
global.chrome = { webview: { postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))) } };
global.location = { href: 'https://tess.localhost/play' };
global.document = { addEventListener: on('document:'), visibilityState: 'visible' };
global.addEventListener = on('window:');
global.dispatchEvent = (e) => fire('window:', e);
global.ErrorEvent = class { constructor(type, o) { this.type = type; Object.assign(this, o); } };
global.Event = class { constructor(type) { this.type = type; } };
global.PageTransitionEvent = class { constructor(type) { this.type = type; } };
global.MessageChannel = class {
  constructor() {
    this.port1 = {};
    this.port2 = { postMessage: () => setTimeout(() => this.port1.onmessage && this.port1.onmessage(), 0) };
  }
};
global.IDBDatabase = function () {};
IDBDatabase.prototype.transaction = function () { return { addEventListener() {} }; };
const nativeOpen = () => 'native';
global.open = nativeOpen;
eval(fs.readFileSync(scriptPath, 'utf8'));
const report = {
  webkitLeft: typeof window.webkit !== 'undefined',
  closeHelper: typeof window.__tessClose === 'function',
  openReplaced: window.open !== nativeOpen,
};
if (report.openReplaced) {
  report.openReturned = window.open('lobby?x=1');
  report.hrefAfterOpen = location.href;
}
let prevented = false;
fire('document:', { type: 'contextmenu', preventDefault: () => { prevented = true; } });
report.contextMenuPrevented = prevented;
dispatchEvent(new ErrorEvent('error', { message: 'boom', filename: 'https://tess.localhost/a.js', lineno: 3, colno: 4 }));
if (report.closeHelper) {
  report.closeReturned = window.__tessClose();
  document.visibilityState = 'hidden';
  fire('document:', { type: 'visibilitychange' });
}
setTimeout(() => { report.posted = posted; console.log(JSON.stringify(report)); }, 20);
)JS";

class WebView2DocumentScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::command_output("command -v node")) GTEST_SKIP() << "no node on PATH";
    test::write_file(dir_ / "script.js", window::webview2_document_script(false));
    test::write_file(dir_ / "harness.js", kHarness);
  }

  json run(const std::string& frame) {
    auto out = test::command_output("node " + test::shell_quote((dir_ / "harness.js").string()) +
                                    " " + test::shell_quote((dir_ / "script.js").string()) + " " +
                                    frame + " 2>&1");
    EXPECT_TRUE(out) << "node failed";
    return out ? json::parse(*out, nullptr, false) : json();
  }

  test::TempDir dir_;
};

TEST_F(WebView2DocumentScript, MainFramePostsThroughTheBridgeAndLeavesNoTrace) {
  const json r = run("top");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["webkitLeft"], false) << "the page sees the bridge's window.webkit";
  EXPECT_EQ(r["contextMenuPrevented"], true);
  EXPECT_EQ(r["openReturned"], nullptr);
  EXPECT_EQ(r["hrefAfterOpen"], "https://tess.localhost/lobby?x=1");
  EXPECT_EQ(r["closeReturned"], true);
  ASSERT_TRUE(r["posted"].is_array());
  ASSERT_GE(r["posted"].size(), 2u) << r.dump();
  EXPECT_EQ(r["posted"][0],
            json::parse(R"({"handler":"tessPageError","message":{"kind":"error","message":"boom",
                          "where":"https://tess.localhost/a.js:3:4",
                          "page":"https://tess.localhost/lobby?x=1"}})"));
  for (std::size_t i = 1; i < r["posted"].size(); ++i) {
    EXPECT_EQ(r["posted"][i], json::parse(R"({"handler":"tessClose","message":"settled"})"));
  }
}

TEST_F(WebView2DocumentScript, ChildFramesGetNothing) {
  const json r = run("child");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["openReplaced"], false);
  EXPECT_EQ(r["closeHelper"], false);
  EXPECT_EQ(r["contextMenuPrevented"], false);
  EXPECT_EQ(r["webkitLeft"], false);
  EXPECT_EQ(r["posted"], json::array());
}

}  // namespace
}  // namespace tess

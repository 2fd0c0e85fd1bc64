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

// Writes the document script and kHarness into a temporary folder and runs the harness in Node.js,
// which evaluates the script and prints what it saw as one JSON object. GoogleTest builds a new
// fixture for each test, so no test sees another's files or page state.
class WebView2DocumentScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without node nothing is written and the test body does not
    // run.
    if (!test::command_output("command -v node")) GTEST_SKIP() << "no node on PATH";
    test::write_file(dir_ / "script.js", window::webview2_document_script(false));
    test::write_file(dir_ / "harness.js", kHarness);
  }

  // Gives the harness's report. Standard error is merged into the output, so a script exception
  // makes the text invalid JSON; parsing with exceptions off then yields a discarded value, and no
  // output yields null. Neither is an object, which is why callers assert is_object() before
  // reading any member. The frame goes into the command unquoted and must stay a plain word.
  json run(const std::string& frame) {
    auto out = test::command_output("node " + test::shell_quote((dir_ / "harness.js").string()) +
                                    " " + test::shell_quote((dir_ / "script.js").string()) + " " +
                                    frame + " 2>&1");
    EXPECT_TRUE(out) << "node failed";
    return out ? json::parse(*out, nullptr, false) : json();
  }

  test::TempDir dir_;
};

// The expectations follow the harness's fixed order: load the script, call window.open, fire a
// context menu event, fire an error event, then call the close helper and hide the document.
// Reordering those steps changes the page address and the message order expected here.
TEST_F(WebView2DocumentScript, MainFramePostsThroughTheBridgeAndLeavesNoTrace) {
  const json r = run("top");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["webkitLeft"], false) << "the page sees the bridge's window.webkit";
  EXPECT_EQ(r["contextMenuPrevented"], true);
  // A null here is a real null return, since JSON.stringify drops a member whose value is
  // undefined.
  EXPECT_EQ(r["openReturned"], nullptr);
  EXPECT_EQ(r["hrefAfterOpen"], "https://tess.localhost/lobby?x=1");
  EXPECT_EQ(r["closeReturned"], true);
  ASSERT_TRUE(r["posted"].is_array());
  // One problem report and at least one close message; the size must be known before the elements
  // are indexed.
  ASSERT_GE(r["posted"].size(), 2u) << r.dump();
  // The place is file name, line and column joined by colons, so lineno 3 and colno 4 give
  // a.js:3:4. The page is the lobby address, not /play, because window.open had already changed
  // location.href when the error fired.
  EXPECT_EQ(r["posted"][0],
            json::parse(R"({"handler":"tessPageError","message":{"kind":"error","message":"boom",
                          "where":"https://tess.localhost/a.js:3:4",
                          "page":"https://tess.localhost/lobby?x=1"}})"));
  // How often the close helper reports is left open, but nothing other than its settled message
  // may follow the error.
  for (std::size_t i = 1; i < r["posted"].size(); ++i) {
    EXPECT_EQ(r["posted"][i], json::parse(R"({"handler":"tessClose","message":"settled"})"));
  }
}

// In this run the harness makes top a different object from window, which is how the script can
// tell it is in a child frame. With no close helper present, the harness skips the close and
// visibility steps.
TEST_F(WebView2DocumentScript, ChildFramesGetNothing) {
  const json r = run("child");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["openReplaced"], false);
  EXPECT_EQ(r["closeHelper"], false);
  EXPECT_EQ(r["contextMenuPrevented"], false);
  EXPECT_EQ(r["webkitLeft"], false);
  // The harness fires its error event in this frame too, so an empty list shows that no problem
  // reporter is listening.
  EXPECT_EQ(r["posted"], json::array());
}

// The window helper behind the bridge: F11 (unless the page cancelled it) and the wake lock,
// which the page asks of WebView2 first and the program gets only when WebView2 refuses.
constexpr std::string_view kWindowHarness = R"JS(
const fs = require('fs');
const [scriptPath, webViewGrants] = process.argv.slice(2);
const posted = [];
const win = new EventTarget();
global.window = global;
global.top = global;
global.chrome = { webview: { postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))) } };
global.location = { href: 'https://tess.localhost/' };
const doc = new EventTarget();
doc.visibilityState = 'visible';
doc.fullscreenElement = null;
global.document = doc;
global.addEventListener = win.addEventListener.bind(win);
global.dispatchEvent = win.dispatchEvent.bind(win);
global.PageTransitionEvent = class extends Event {};
global.MessageChannel = class {
  constructor() { this.port1 = {}; this.port2 = { postMessage: () => {} }; }
};
global.IDBDatabase = function () {};
IDBDatabase.prototype.transaction = function () { return { addEventListener() {} }; };
// WebView2's own wake lock: granted, or refused as a web view without one refuses.
global.WakeLock = class {
  request() {
    return webViewGrants === 'grants'
      ? Promise.resolve({ native: true, release: () => Promise.resolve() })
      : Promise.reject(new DOMException('Permission was denied', 'NotAllowedError'));
  }
};
Object.defineProperty(global, 'navigator', { value: { wakeLock: new WakeLock() }, configurable: true });
eval(fs.readFileSync(scriptPath, 'utf8'));
global.KeyboardEvent = class extends Event {
  constructor(type, init) { super(type, { cancelable: true }); Object.assign(this, init); }
};
// The page's own listener, registered after the helper's.
let pageTakesF11 = false;
win.addEventListener('keydown', (e) => { if (pageTakesF11 && e.key === 'F11') e.preventDefault(); });
const key = (name) => {
  const e = new KeyboardEvent('keydown', { key: name });
  Object.defineProperty(e, 'isTrusted', { value: true });
  win.dispatchEvent(e);
};
const report = {};
const step = (name) => { report[name] = posted.splice(0).map((p) => p.handler + ' ' + p.message); };
(async () => {
  key('F11');
  await new Promise((r) => setTimeout(r, 10));
  step('f11');
  pageTakesF11 = true;
  key('F11');
  await new Promise((r) => setTimeout(r, 10));
  step('f11Cancelled');
  key('F5');
  await new Promise((r) => setTimeout(r, 10));
  step('f5');
  const sentinel = await navigator.wakeLock.request('screen');
  report.native = sentinel.native === true;
  report.released = sentinel.released;
  let released = 0;
  if (!report.native) sentinel.addEventListener('release', () => released++);
  step('request');
  await sentinel.release();
  await sentinel.release();
  step('release');
  report.releaseEvents = released;
  doc.visibilityState = 'hidden';
  try { await navigator.wakeLock.request('screen'); report.hidden = 'granted'; } catch (e) { report.hidden = e.name; }
  console.log(JSON.stringify(report));
})();
)JS";

class WindowHelperScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::command_output("command -v node")) GTEST_SKIP() << "no node on PATH";
    test::write_file(dir_ / "script.js", window::webview2_document_script(false));
    test::write_file(dir_ / "harness.js", kWindowHarness);
  }
  json run(const std::string& web_view) {
    auto out = test::command_output("node " + test::shell_quote((dir_ / "harness.js").string()) +
                                    " " + test::shell_quote((dir_ / "script.js").string()) + " " +
                                    web_view + " 2>&1");
    EXPECT_TRUE(out) << "node failed";
    return out ? json::parse(*out, nullptr, false) : json();
  }
  test::TempDir dir_;
};

// Each array holds the messages of one phase only, because the harness empties its list whenever
// it records a step. An entry is the handler name, a space and the message.
TEST_F(WindowHelperScript, F11AndTheWakeLockReachTheProgramThroughTheBridge) {
  const json refused = run("refuses");
  ASSERT_TRUE(refused.is_object()) << refused.dump();
  EXPECT_EQ(refused["f11"], json::array({"tessWindow toggle-fullscreen"}));
  // The page's listener is registered after the helper's and so runs later, yet its preventDefault
  // must count. The helper therefore cannot decide inside its own listener call, and the harness
  // waits 10 ms after each key before recording.
  EXPECT_EQ(refused["f11Cancelled"], json::array()) << "the page cancelled F11";
  // The page's listener cancels F11 alone, so F5 arrives uncancelled and still must not reach the
  // program.
  EXPECT_EQ(refused["f5"], json::array());
  // The refused page gets a sentinel made by the script, which must look like a real one: not yet
  // released, and able to fire a release event.
  EXPECT_EQ(refused["native"], false);
  EXPECT_EQ(refused["released"], false);
  EXPECT_EQ(refused["request"], json::array({"tessWindow wake-lock-on"}));
  // The harness calls release() twice, so a single message here and a single event below show that
  // the second call does nothing.
  EXPECT_EQ(refused["release"], json::array({"tessWindow wake-lock-off"}));
  EXPECT_EQ(refused["releaseEvents"], 1);
  // WebView2 refuses the visible request as well, but there the program stood in for it. This
  // rejection shows that it does not do so while the document is hidden.
  EXPECT_EQ(refused["hidden"], "NotAllowedError");

  // WebView2 grants it: the program is not asked.
  const json granted = run("grants");
  ASSERT_TRUE(granted.is_object()) << granted.dump();
  EXPECT_EQ(granted["native"], true);
  EXPECT_EQ(granted["request"], json::array());
  EXPECT_EQ(granted["release"], json::array());
}

}  // namespace
}  // namespace tess

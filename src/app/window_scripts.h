// The window helper: a script the main window injects into the game page (beside those of
// page_scripts.h, in the page's own world, before any page script runs) for what a player expects
// of a desktop game's window that the web view leaves to a browser around it:
//   - F11 toggles the window's fullscreen state (the page sees a resize, as in a browser's F11),
//     unless a listener of the page cancelled the key (preventDefault): the helper looks once the
//     key's dispatch is over. While an element of the page is fullscreen, F11 leaves that instead.
//   - navigator.wakeLock.request('screen') is answered by the program (window_helper(): always,
//     or only when the web view refuses it): the page gets a sentinel of the helper's, and the
//     program keeps the screen awake while the page holds one and the window is visible. A
//     sentinel ends when the page releases it, when the page turns hidden and when it goes away
//     (as the web's own do).
// It posts these messages to the program under kWindowMessageHandler: kToggleFullscreen, and
// kWakeLockOn / kWakeLockOff whenever the page goes from holding no sentinel to holding one and
// back.
#pragma once

#include <string>
#include <string_view>

namespace tess::window {

inline constexpr std::string_view kWindowMessageHandler = "tessWindow";
inline constexpr std::string_view kToggleFullscreen = "toggle-fullscreen";
inline constexpr std::string_view kWakeLockOn = "wake-lock-on";
inline constexpr std::string_view kWakeLockOff = "wake-lock-off";

// The script as stored; it contains the token __TESS_NATIVE_WAKE_LOCK__ once.
inline constexpr std::string_view kWindowHelperTemplate = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.tessWindow;
  if (!handler) return;
  const post = (message) => { try { handler.postMessage(message); } catch {} };

  addEventListener('keydown', (e) => {
    if (e.key !== 'F11' || !e.isTrusted || e.repeat) return;
    // After every listener of the page has seen the key.
    setTimeout(() => {
      if (e.defaultPrevented) return;
      if (document.fullscreenElement && document.exitFullscreen) {
        document.exitFullscreen().catch(() => {});
      } else {
        post('toggle-fullscreen');
      }
    }, 0);
  }, true);

  const held = new Set();
  let on = false;
  const update = () => {
    if ((held.size > 0) !== on) { on = !on; post(on ? 'wake-lock-on' : 'wake-lock-off'); }
  };
  class Sentinel extends EventTarget {
    #released = false;
    constructor() { super(); this.onrelease = null; }
    get released() { return this.#released; }
    get type() { return 'screen'; }
    get [Symbol.toStringTag]() { return 'WakeLockSentinel'; }
    end() {
      if (this.#released) return;
      this.#released = true;
      held.delete(this);
      update();
      const event = new Event('release');
      if (typeof this.onrelease === 'function') { try { this.onrelease.call(this, event); } catch (err) { setTimeout(() => { throw err; }); } }
      this.dispatchEvent(event);
    }
    release() { this.end(); return Promise.resolve(); }
  }
  const refused = (text) => new DOMException(text, 'NotAllowedError');
  const ours = () => {
    if (document.visibilityState !== 'visible') throw refused('The document is hidden');
    const sentinel = new Sentinel();
    held.add(sentinel);
    update();
    return sentinel;
  };
  const endAll = () => { for (const s of [...held]) s.end(); };
  document.addEventListener('visibilitychange', () => { if (document.visibilityState !== 'visible') endAll(); }, true);
  addEventListener('pagehide', endAll, true);

  const proto = typeof WakeLock !== 'undefined' ? WakeLock.prototype : null;
  const native = __TESS_NATIVE_WAKE_LOCK__ && proto && proto.request;
  const request = function (type = 'screen') {
    if (type !== 'screen') {
      return Promise.reject(new TypeError(`The provided value '${type}' is not a valid wake lock type`));
    }
    if (!native) return new Promise((resolve) => resolve(ours()));
    return native.call(this, type).catch((err) => {
      if (err && err.name === 'NotAllowedError' && document.visibilityState === 'visible') return ours();
      throw err;
    });
  };
  if (proto) {
    Object.defineProperty(proto, 'request', { value: request, configurable: true, writable: true, enumerable: true });
  } else if (typeof navigator !== 'undefined' && !('wakeLock' in navigator)) {
    Object.defineProperty(navigator, 'wakeLock', { value: { request }, configurable: true });
  }
})();
)JS";

// The window helper as injected. `web_view_wake_lock`: a wake lock is asked of the web view first,
// and the program answers only what the web view refuses; otherwise the program answers every
// request.
inline std::string window_helper(bool web_view_wake_lock) {
  std::string script(kWindowHelperTemplate);
  constexpr std::string_view kToken = "__TESS_NATIVE_WAKE_LOCK__";
  script.replace(script.find(kToken), kToken.size(), web_view_wake_lock ? "true" : "false");
  return script;
}

}  // namespace tess::window

// Scripts the main window injects into the game page beside the page guard (window.h), each in
// the page's own world before any page script runs. They help the page with what the web view does
// differently from a browser on an https origin; the page needs to know nothing about them.
#pragma once

#include <string>
#include <string_view>

#include "app/window.h"
#include "app/window_scripts.h"

namespace tess::window {

// The name under which the close helper posts its one message, "settled", to the program.
inline constexpr std::string_view kCloseMessageHandler = "tessClose";

// Longest wait, at close, for the page's storage to be written before the page is unloaded.
inline constexpr int kCloseStorageWaitMs = 2000;

// What the program evaluates in the page when the player closes the window: true when the close
// helper is there and will post "settled"; anything else means there is nothing to wait for.
inline constexpr std::string_view kCloseCall =
    "typeof window.__tessClose === 'function' ? window.__tessClose() === true : false";

// Saves made while the page goes away. The web view aborts every IndexedDB transaction of a page
// that is being unloaded (or put into the back/forward cache), so a save written in beforeunload
// or pagehide never reaches the disk, however long the program waits. At close the program calls
// window.__tessClose() first: the page's beforeunload and pagehide listeners run then, while the
// page is still alive; the program then hides the window (visibilitychange to "hidden") and waits
// for the message "settled", posted once every IndexedDB transaction the page has opened is
// complete or aborted, before it unloads the page. The same two events, when the unload really
// comes, are not delivered a second time.
inline constexpr std::string_view kCloseHelperScript = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.tessClose;
  if (!handler || typeof IDBDatabase === 'undefined') return;
  let pending = 0, closing = false;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    if (closing && pending === 0 && document.visibilityState === 'hidden') handler.postMessage('settled');
  };
  // After the listeners of the event being dispatched now, as a task that a hidden page does not throttle.
  const check = () => channel.port2.postMessage(0);
  const transaction = IDBDatabase.prototype.transaction;
  IDBDatabase.prototype.transaction = function (...args) {
    const tx = transaction.apply(this, args);
    pending++;
    let open = true;
    const end = () => { if (open) { open = false; pending--; check(); } };
    tx.addEventListener('complete', end);
    tx.addEventListener('abort', end);
    return tx;
  };
  for (const type of ['beforeunload', 'pagehide']) {
    addEventListener(type, (e) => { if (closing && e.isTrusted) e.stopImmediatePropagation(); }, true);
  }
  document.addEventListener('visibilitychange', check);
  Object.defineProperty(window, '__tessClose', {
    value: () => {
      if (!closing) {
        closing = true;
        dispatchEvent(new Event('beforeunload', { cancelable: true }));
        dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
        check();
      }
      return true;
    },
  });
})();
)JS";

// The name under which the problem reporter posts each problem of the page to the program.
inline constexpr std::string_view kPageErrorHandler = "tessPageError";

// Problems of the game page, reported to the program (page_errors.h) so that a game team finds
// them in the player's data directory: uncaught script errors, unhandled promise rejections,
// anything the page's security policy refused, and a play() of a media element that the web view
// refused or could not do. Each is posted as {kind, message, where, page}. Injected first, so that
// it sees the problems of every later script. Watching play() settles its promise's rejection for
// the page's own unhandledrejection listeners; the page's own catch handlers still run.
inline constexpr std::string_view kPageErrorsScript = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.tessPageError;
  if (!handler) return;
  const text = (value) => {
    try {
      if (value instanceof Error || (value && value.name && value.message !== undefined)) {
        return `${value.name}: ${value.message}`;
      }
      return String(value);
    } catch { return '(a value that cannot be shown)'; }
  };
  const send = (kind, message, where) => {
    try { handler.postMessage({ kind, message: String(message), where: String(where || ''), page: location.href }); } catch {}
  };
  addEventListener('error', (e) => {
    if (!(e instanceof ErrorEvent)) return;  // a resource that failed to load, not a script error
    send('error', e.message || text(e.error), e.filename ? `${e.filename}:${e.lineno}:${e.colno}` : '');
  }, true);
  addEventListener('unhandledrejection', (e) => {
    // The first frame of the stack, "function@url:line:column": its place only.
    const frame = e.reason && typeof e.reason.stack === 'string' ? e.reason.stack.split('\n')[0] : '';
    send('unhandled rejection', text(e.reason), frame.slice(frame.indexOf('@') + 1));
  }, true);
  document.addEventListener('securitypolicyviolation', (e) => {
    const what = e.blockedURI || 'inline';
    send('refused by the page policy', `${e.effectiveDirective || e.violatedDirective} ${what}`,
         e.sourceFile ? `${e.sourceFile}:${e.lineNumber}:${e.columnNumber}` : '');
  }, true);
  if (typeof HTMLMediaElement === 'undefined') return;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    const result = play.apply(this, args);
    if (result && typeof result.catch === 'function') {
      // AbortError: the page itself paused or changed the source before playback began.
      result.catch((err) => {
        // src: the file as the page named it (currentSrc may be the media origin's address).
        if (!err || err.name !== 'AbortError') send('media play', text(err), this.src || this.currentSrc || '');
      });
    }
    return result;
  };
})();
)JS";

// Media on the private origin. The web view's media player takes only http(s), blob: and data:
// URLs: an <audio> or <video> element whose source is on the private origin fails at once with
// "source not supported" and never asks for the file. This script gives such an element the same
// file from the media origin (media_origin.h), which the player loads over http as it plays and
// seeks, with the same events as from any http server; a file the private origin does not have
// gives the element its ordinary error event there. It covers the src property and attribute
// (set in the HTML or later, changed while playing), <source> children and new Audio(url). The
// element's src property still reads the URL the page gave. Sources outside the private origin
// are left alone.
// Without a media origin (it could not be started), the script fetches the file through the
// private origin and gives the element a blob: URL of the bytes instead, slower and held in
// memory whole; play() called before the bytes arrive plays once they do, a file the private
// origin does not answer with 200 is handed to the element unchanged (its error event), and the
// blob: URL is released when the element is given another source.
// The text as stored contains the token __TESS_MEDIA_BASE__ once; media_helper() fills it in.
inline constexpr std::string_view kMediaHelperTemplate = R"JS(
(() => {
  if (typeof HTMLMediaElement === 'undefined') return;
  const media = HTMLMediaElement.prototype;
  const srcProperty = Object.getOwnPropertyDescriptor(media, 'src');
  const nativeSet = Element.prototype.setAttribute;
  const nativeGet = Element.prototype.getAttribute;
  const nativeRemove = Element.prototype.removeAttribute;
  const nativePlay = media.play;
  const nativeLoad = media.load;
  const base = __TESS_MEDIA_BASE__;  // the media origin's base URL, or null
  // element -> { url, ready (a promise while fetching, else null), blob (blob: URL or null) }
  const state = new WeakMap();
  const isPrivate = (value) => {
    try { return new URL(value, document.baseURI).protocol === 'tess:'; } catch { return false; }
  };
  const release = (el) => {
    const s = state.get(el);
    if (s && s.blob) URL.revokeObjectURL(s.blob);
    state.delete(el);
  };
  // Gives `el` the bytes of the private `value`; false when `value` is not on the private origin.
  const take = (el, value) => {
    if (value == null || !isPrivate(String(value))) return false;
    const url = new URL(String(value), document.baseURI).href;
    const current = state.get(el);
    if (current && current.url === url) return true;
    release(el);
    if (base) {
      const parsed = new URL(url);
      state.set(el, { url, ready: null, blob: null });
      nativeSet.call(el, 'src', base + parsed.pathname + parsed.search);
      return true;
    }
    nativeRemove.call(el, 'src');
    const s = { url, blob: null };
    s.ready = fetch(url).then(async (response) => {
      if (!response.ok) throw new Error(String(response.status));
      return URL.createObjectURL(await response.blob());
    }).then((blob) => {
      if (state.get(el) !== s) { URL.revokeObjectURL(blob); return; }
      s.blob = blob;
      nativeSet.call(el, 'src', blob);
    }, () => {
      // The element reports the failure itself, with its usual error event.
      if (state.get(el) === s) nativeSet.call(el, 'src', url);
    });
    state.set(el, s);
    return true;
  };
  // An element without a src of its own plays the first of its <source> children it can.
  const takeSources = (el) => {
    if (nativeGet.call(el, 'src') !== null || state.has(el)) return;
    for (const source of el.querySelectorAll('source')) {
      const value = nativeGet.call(source, 'src');
      const type = nativeGet.call(source, 'type');
      if (value === null || (type && !el.canPlayType(type))) continue;
      if (isPrivate(value)) take(el, value);
      return;
    }
  };
  Object.defineProperty(media, 'src', {
    configurable: true, enumerable: true,
    get() { const s = state.get(this); return s ? s.url : srcProperty.get.call(this); },
    set(value) { if (!take(this, value)) { release(this); srcProperty.set.call(this, value); } },
  });
  Element.prototype.setAttribute = function (name, value) {
    if (this instanceof HTMLMediaElement && String(name).toLowerCase() === 'src' && take(this, value)) return;
    if (this instanceof HTMLMediaElement && String(name).toLowerCase() === 'src') release(this);
    return nativeSet.call(this, name, value);
  };
  media.play = function () {
    const s = state.get(this);
    return s && s.ready && !s.blob ? s.ready.then(() => nativePlay.call(this)) : nativePlay.call(this);
  };
  media.load = function () {
    const s = state.get(this);
    if (s && s.ready && !s.blob) return;  // the element loads once the bytes are there
    return nativeLoad.call(this);
  };
  const NativeAudio = window.Audio;
  const Audio = function Audio(src) {
    const el = new NativeAudio();
    if (src !== undefined) el.src = src;
    return el;
  };
  Audio.prototype = NativeAudio.prototype;
  window.Audio = Audio;
  // Elements and sources the HTML parser or innerHTML creates, and attributes set natively.
  const visit = (node) => {
    if (!(node instanceof Element)) return;
    const elements = node instanceof HTMLMediaElement ? [node] : node.querySelectorAll('audio, video');
    for (const el of elements) {
      if (!take(el, nativeGet.call(el, 'src'))) takeSources(el);
    }
    if (node instanceof HTMLSourceElement && node.parentElement instanceof HTMLMediaElement) {
      takeSources(node.parentElement);
    }
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') visit(r.target);
      else r.addedNodes.forEach(visit);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
})();
)JS";

// The media helper as injected, with `media_base` (MediaOrigin::base()) or, when empty, no media
// origin.
inline std::string media_helper(std::string_view media_base) {
  std::string script(kMediaHelperTemplate);
  constexpr std::string_view kToken = "__TESS_MEDIA_BASE__";
  // The base is "http://127.0.0.1:<port>/<hex digits>": nothing in it needs escaping.
  const std::string value = media_base.empty() ? "null" : "'" + std::string(media_base) + "'";
  script.replace(script.find(kToken), kToken.size(), value);
  return script;
}

// WebView2 has no named message handlers: a page reaches the program only through
// window.chrome.webview.postMessage. The helpers above and the window helper (window_scripts.h)
// look for WebKit's window.webkit.messageHandlers.<name>; WebView2 gets them, with the page guard,
// as one script for the main frame behind a bridge that gives them their handlers while they
// start (each posts {handler, message}, handler being kCloseMessageHandler, kPageErrorHandler or
// kWindowMessageHandler) and takes window.webkit away again before any script of the page runs.
// The media helper is left out: it serves tess: pages only, and WebView2's player loads
// https://tess.localhost/ files itself. The window helper asks WebView2 for a wake lock first.
inline std::string webview2_document_script(bool debug) {
  std::string script = R"JS(if (window === window.top) {
const tessBridge = window.chrome && window.chrome.webview && !('webkit' in window) ? window.chrome.webview : null;
if (tessBridge) {
  const handler = (name) => ({ postMessage: (message) => tessBridge.postMessage({ handler: name, message }) });
  window.webkit = { messageHandlers: { tessClose: handler('tessClose'), tessPageError: handler('tessPageError'), tessWindow: handler('tessWindow') } };
}
)JS";
  script += kPageErrorsScript;
  script += page_guard(debug);
  script += kCloseHelperScript;
  script += window_helper(/*web_view_wake_lock=*/true);
  script += "if (tessBridge) delete window.webkit;\n}\n";
  return script;
}

}  // namespace tess::window

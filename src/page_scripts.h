// Scripts the main window injects into the game page beside the page guard (window.h), each in
// the page's own world before any page script runs. They help the page with what the web view does
// differently from a browser on an https origin; the page needs to know nothing about them.
#pragma once

#include <string_view>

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

}  // namespace tess::window

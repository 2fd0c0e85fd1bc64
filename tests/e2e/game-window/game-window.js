// The game window page: what a game does with its window (fullscreen, pointer lock, a wake lock,
// keys, the wheel, its languages), each reported through "/api/report/..." POSTs that the program
// forwards to the test server. Every report carries the page's instance (new on every load) and
// the window's size and zoom as the page sees them.
'use strict';

const instance = Math.random().toString(36).slice(2);

function log(text) {
  const line = document.createElement('div');
  line.textContent = text;
  const box = document.getElementById('log');
  box.appendChild(line);
  while (box.childNodes.length > 30) box.firstChild.remove();
}

function view() {
  return {
    width: innerWidth, height: innerHeight, devicePixelRatio,
    scale: window.visualViewport ? visualViewport.scale : 1,
    fullscreenElement: document.fullscreenElement ? document.fullscreenElement.id || document.fullscreenElement.tagName : null,
    href: location.href, historyLength: history.length,
  };
}

function report(name, data = {}) {
  log(name + ' ' + JSON.stringify(data));
  return fetch('/api/report/' + name, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ instance, ...view(), ...data }),
  });
}

let claimF11 = false;
let sentinel = null;

document.getElementById('fullscreen').addEventListener('click', () => {
  document.documentElement.requestFullscreen().then(
    () => report('fullscreen-request', { result: 'ok' }),
    (err) => report('fullscreen-request', { result: err.name }));
});
document.addEventListener('fullscreenchange', () => report('fullscreenchange'));

document.getElementById('pointer-lock').addEventListener('click', (e) => {
  e.target.requestPointerLock();
});
document.addEventListener('pointerlockchange', () => {
  report('pointerlock', { locked: document.pointerLockElement ? document.pointerLockElement.id : null });
});
document.addEventListener('pointerlockerror', () => report('pointerlock', { locked: 'error' }));

async function requestWakeLock() {
  try {
    sentinel = await navigator.wakeLock.request('screen');
    sentinel.addEventListener('release', () => report('wake-lock-released', { released: sentinel.released }));
    report('wake-lock', {
      result: 'granted', type: sentinel.type, released: sentinel.released,
      native: typeof WakeLockSentinel !== 'undefined' && sentinel instanceof WakeLockSentinel,
    });
  } catch (err) {
    report('wake-lock', { result: `${err.name}: ${err.message}` });
  }
}
document.getElementById('wake-lock').addEventListener('click', requestWakeLock);
document.getElementById('release').addEventListener('click', () => {
  if (sentinel) sentinel.release();
});
document.getElementById('reload').addEventListener('click', () => location.reload());
document.getElementById('claim-f11').addEventListener('click', () => {
  claimF11 = true;
  report('claimed-f11');
});
document.getElementById('language').addEventListener('click', async () => {
  // Straight to the game server (connect-src admits it): the web view's own request headers.
  let acceptLanguage = null;
  try {
    const answer = await fetch(document.body.dataset.server + '/echo-language');
    acceptLanguage = await answer.text();
  } catch (err) {
    acceptLanguage = `${err.name}: ${err.message}`;
  }
  let locale = null;
  try { locale = new Intl.Locale(navigator.language).baseName; } catch (err) { locale = `${err.name}: ${err.message}`; }
  report('language', { language: navigator.language, languages: [...navigator.languages], locale, acceptLanguage });
});

addEventListener('keydown', (e) => {
  if (e.key === 'F11' && claimF11) e.preventDefault();
  report('key', { key: e.key, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey });
});
addEventListener('wheel', (e) => {
  report('wheel', { ctrl: e.ctrlKey, deltaY: e.deltaY });
}, { passive: true });
addEventListener('resize', () => report('resize'));
document.addEventListener('visibilitychange', () => report('visibility', { state: document.visibilityState }));
addEventListener('focus', () => report('focus'));
document.addEventListener('pointerdown', (e) => report('pointerdown', { x: e.clientX, y: e.clientY }), true);
// A step of the page's own history, so that a "back" has somewhere to go.
history.pushState({ played: true }, '', '#played');
addEventListener('popstate', () => report('navigated'));

// What a loader does with what it made itself: fetch it back from a blob: or a data: URL.
async function fetchOwn(url) {
  try { return await (await fetch(url)).text(); } catch (err) { return err.name; }
}

fetch('/config.json').then((r) => r.json()).then(async (config) => {
  document.body.dataset.server = config.gatewayUrl.replace(/^ws/, 'http').replace(/\/ws$/, '');
  const blobUrl = URL.createObjectURL(new Blob(['made here']));
  const own = { blob: await fetchOwn(blobUrl), data: await fetchOwn('data:text/plain,made%20here') };
  URL.revokeObjectURL(blobUrl);
  report('load', { own });
  // As a game asks at its start: without a click or a key of the player.
  if (config.wakeLockAtStart) requestWakeLock();
});

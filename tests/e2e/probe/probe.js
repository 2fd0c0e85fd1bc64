// The probe page: loaded by the program as the game's build, it reports through "/api/..." POSTs
// (forwarded by the program to the test server) what it saw. Every report carries the page's
// instance (new on every load) and where it is ("main" at "/", "lobby" at "/lobby").
'use strict';

const instance = Math.random().toString(36).slice(2);
const where = location.pathname === '/lobby' ? 'lobby' : 'main';

function log(text) {
  const line = document.createElement('div');
  line.textContent = text;
  document.getElementById('log').appendChild(line);
}

function report(name, data = {}) {
  return fetch('/api/report/' + name, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ instance, where, href: location.href, ...data }),
  });
}

// Reports a response as the page sees it: status and header fields as JSON, the body as raw bytes.
async function reportResponse(name, response) {
  const headers = {};
  response.headers.forEach((value, key) => { headers[key] = value; });
  const body = await response.arrayBuffer();
  log(name + ': ' + response.status + ', ' + (headers['content-type'] || 'no type') + ', ' +
      body.byteLength + ' bytes');
  await report('response/' + name, { status: response.status, headers, size: body.byteLength });
  await fetch('/api/body/' + name, {
    method: 'POST', headers: { 'content-type': 'application/octet-stream' }, body,
  });
}

// The probe's stamped asset (its name has a space, sent percent-encoded) and the one the test
// server answers slowly.
const assetPath = (stamp, name) => '/assets/v1/s.' + stamp + '/probe/' + encodeURIComponent(name);

async function probeFetches() {
  await reportResponse('config', await fetch('/config.json'));
  const versionResponse = await fetch('/version.json');
  const version = await versionResponse.clone().json();
  await reportResponse('version', versionResponse);
  await reportResponse('asset', await fetch(assetPath(version.assets, 'tile one.png')));
  await reportResponse('echo', await fetch('/api/echo?probe=1', {
    method: 'POST',
    headers: { 'content-type': 'text/x-probe; charset=utf-8' },
    body: 'h\u00e9llo from the probe \u2603\n',
  }));
  return version.assets;
}

function slowFetch(stamp) {
  const started = report('slow-started');
  fetch(assetPath(stamp, 'slow.bin')).then(
    (r) => r.arrayBuffer().then((b) => report('slow-finished', { status: r.status, size: b.byteLength })),
    (e) => report('slow-failed', { error: String(e) }));
  return started;
}

// Saves written while the page goes away: each of the three events writes this instance's name
// to localStorage and to IndexedDB; the next start reports what it finds.
const saveEvents = ['beforeunload', 'pagehide', 'visibilitychange'];

function openSaves() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open('probe-saves', 1);
    request.onupgradeneeded = () => request.result.createObjectStore('saves');
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function savesOnClose() {
  const db = await openSaves();
  const found = {};
  await new Promise((resolve) => {
    const store = db.transaction('saves').objectStore('saves');
    for (const event of saveEvents) {
      found['localStorage/' + event] = localStorage.getItem('save-' + event);
      store.get(event).onsuccess = (e) => { found['indexedDB/' + event] = e.target.result ?? null; };
    }
    store.transaction.oncomplete = resolve;
  });
  for (const event of saveEvents) {
    const target = event === 'visibilitychange' ? document : window;
    target.addEventListener(event, () => {
      if (event === 'visibilitychange' && document.visibilityState !== 'hidden') return;
      localStorage.setItem('save-' + event, instance);
      db.transaction('saves', 'readwrite').objectStore('saves').put(instance, event);
    });
  }
  await report('saves', { found });
}

async function main() {
  const where_ = document.createElement('div');
  where_.className = 'where';
  where_.textContent = 'Tessary probe: ' + where;
  document.getElementById('log').appendChild(where_);

  // The page guard cancels every context menu; a listener of the page sees that afterwards.
  const synthetic = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  document.body.dispatchEvent(synthetic);
  window.addEventListener('contextmenu', (e) => {
    report('contextmenu', { defaultPrevented: e.defaultPrevented, trusted: e.isTrusted });
  });

  // The page's last word when it unloads. A keepalive fetch outlives the page; sendBeacon would
  // not do here, the web view sends beacons over http(s) only.
  addEventListener('pagehide', () => {
    fetch('/api/bye', {
      method: 'POST', keepalive: true, headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ instance, where }),
    });
  });

  log('window.open replaced by the page guard: ' + !String(window.open).includes('[native code]'));
  log('context menu cancelled: ' + synthetic.defaultPrevented);
  await report('load', {
    syntheticContextMenuPrevented: synthetic.defaultPrevented,
    windowOpenReplaced: !String(window.open).includes('[native code]'),
    windowOpenReturned: sessionStorage.getItem('windowOpenReturned'),
  });

  const stamp = where === 'main' ? await probeFetches() : (await (await fetch('/version.json')).json()).assets;

  document.getElementById('open').addEventListener('click', () => {
    // The navigation may cancel a report sent now; the lobby page reports this instead.
    const opened = window.open('/lobby');
    sessionStorage.setItem('windowOpenReturned', opened === null ? 'null' : typeof opened);
  });
  document.getElementById('ping').addEventListener('click', () => report('ping'));
  document.getElementById('slow-away').addEventListener('click', async () => {
    await slowFetch(stamp);
    location.href = '/lobby';
  });
  document.getElementById('slow-stay').addEventListener('click', () => slowFetch(stamp));
  // API calls that the server answers one after another, slowly: still open when the window closes.
  document.getElementById('slow-api').addEventListener('click', () => {
    for (let i = 0; i < 60; i++) fetch('/api/slow/' + i).catch(() => {});
  });

  if (where === 'main') await savesOnClose();
  log('ready');
  await report('ready');
}

main().catch((e) => report('error', { error: String(e && e.stack || e) }));

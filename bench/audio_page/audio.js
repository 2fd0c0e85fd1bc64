// The audio benchmark's page, the same whether the program or nginx serves it. It times an
// <audio> element from the moment it is given its source to "canplaythrough", `loads` times with
// the file named in audio.json (a query makes each load a new one), then holds the large music
// file in an element that can play it through, between "/api/ready" (before) and "/api/loaded"
// (after), while the benchmark reads the memory figures. The result goes to "/api/done"
// (forwarded by the program, or by nginx, to the benchmark's game server).
'use strict';

const state = document.getElementById('state');

// Milliseconds from setting the source to "canplaythrough"; throws on "error" or after 60 s.
const timeLoad = (src) => new Promise((resolve, reject) => {
  const el = document.createElement('audio');
  el.preload = 'auto';
  document.body.appendChild(el);
  const timer = setTimeout(() => reject(new Error('timeout ' + src + ' rs=' + el.readyState)), 60000);
  el.addEventListener('canplaythrough', () => {
    clearTimeout(timer);
    resolve({ ms: performance.now() - started, el });
  }, { once: true });
  el.addEventListener('error', () => {
    clearTimeout(timer);
    reject(new Error('error ' + (el.error && el.error.code) + ' ' + src));
  }, { once: true });
  const started = performance.now();
  el.src = src;
});

const release = (el) => {
  el.removeAttribute('src');
  el.load();
  el.remove();
};

async function main() {
  const config = await (await fetch('audio.json')).json();
  const times = [];
  for (let i = 0; i < config.loads; i++) {
    state.textContent = 'load ' + (i + 1);
    const { ms, el } = await timeLoad(config.file + '?load=' + i + '-' + Date.now());
    times.push(ms);
    release(el);
  }
  await fetch('/api/ready');
  state.textContent = 'large file';
  const large = await timeLoad(config.large);
  // A moment for the web view to settle after it has buffered what it wants.
  await new Promise((r) => setTimeout(r, 2000));
  await fetch('/api/loaded');
  release(large.el);
  state.textContent = 'done';
  await fetch('/api/done', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ times, largeMs: large.ms }),
  });
}

main().catch((e) => fetch('/api/done', {
  method: 'POST', headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ error: String(e && e.message || e) }),
}));

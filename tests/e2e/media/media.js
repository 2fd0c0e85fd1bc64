// Media elements on the private origin, as a game uses them; every check reports one named
// result through "/api/report/media".
'use strict';

const report = (results) => fetch('/api/report/media', {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(results),
});

// Resolves with the first of `events` that `el` fires (or "timeout").
const first = (el, events, ms = 8000) => new Promise((resolve) => {
  const timer = setTimeout(() => resolve('timeout rs=' + el.readyState + ' ns=' + el.networkState + ' ' + el.currentSrc.slice(0, 12)), ms);
  for (const type of events) {
    el.addEventListener(type, () => { clearTimeout(timer); resolve(type); }, { once: true });
  }
});

async function check(name, fn) {
  try { return [name, await fn()]; } catch (e) { return [name, 'threw ' + e]; }
}

async function main() {
  const results = Object.fromEntries(await Promise.all([
    check('html-src', async () => {
      const el = document.getElementById('in-html');
      return el.readyState >= 3 ? 'canplay' : first(el, ['canplay', 'error']);
    }),
    check('loaded-over', async () => {
      // Where the element's player really loads the file from: the program's media origin.
      const el = document.getElementById('in-html');
      if (el.readyState < 1) await first(el, ['loadedmetadata', 'error']);
      const u = new URL(el.currentSrc);
      return u.protocol + (u.hostname === '127.0.0.1' ? ' loopback' : ' ' + u.hostname);
    }),
    check('cross-origin-attribute', async () => {
      const el = document.createElement('audio');
      el.crossOrigin = 'anonymous';
      el.src = 'sounds/tone.wav';
      return first(el, ['canplay', 'error']);
    }),
    check('html-source', async () => {
      const el = document.getElementById('with-source');
      return el.readyState >= 3 ? 'canplay' : first(el, ['canplay', 'error']);
    }),
    check('new-audio-play', async () => {
      const el = new Audio('sounds/tone.wav');
      const playing = first(el, ['playing', 'error']);
      el.volume = 0;
      await el.play();
      const seen = await playing;
      el.pause();
      return seen + (el.src === 'tess://localhost/sounds/tone.wav' ? '' : ' src=' + el.src);
    }),
    check('seek-and-loop', async () => {
      const el = document.createElement('audio');
      el.src = '/sounds/tone.wav';
      el.loop = true;
      el.volume = 0;
      await el.play();
      el.currentTime = 0.8;
      const seeked = await first(el, ['seeked', 'error']);
      // Past the end of a one-second file a looping element starts over.
      await new Promise((r) => setTimeout(r, 600));
      const looped = el.currentTime < 0.8 && !el.ended && !el.paused;
      el.pause();
      return seeked + (looped ? ' looped' : ' not-looped t=' + el.currentTime);
    }),
    check('src-changed-while-playing', async () => {
      const el = new Audio('sounds/tone.wav');
      el.volume = 0;
      await el.play();
      el.src = 'sounds/other.wav';
      const seen = await first(el, ['canplay', 'error']);
      return seen + ' ' + Math.round(el.duration * 10) / 10;
    }),
    check('video-element', async () => {
      const el = document.createElement('video');
      document.body.appendChild(el);
      el.setAttribute('src', 'sounds/tone.wav');
      return first(el, ['loadedmetadata', 'error']);
    }),
    check('missing', async () => {
      const el = new Audio('sounds/missing.ogg');
      const seen = await first(el, ['canplay', 'error']);
      return seen + (el.error ? ' ' + el.error.code : '');
    }),
    check('outside-left-alone', async () => {
      const el = new Audio('data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=');
      return el.src.startsWith('data:') ? 'left' : 'changed to ' + el.src;
    }),
  ]));
  await report(results);
  await underLoad();
}

// Afterwards: the page names where its player loads from ("/api/report/media-origin"), waits
// until "/api/media-go" answers 200 (the test is holding connections to that address by then),
// and plays another sound ("/api/report/media-under-load").
async function underLoad() {
  const el = document.getElementById('in-html');
  await fetch('/api/report/media-origin', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ src: el.currentSrc }),
  });
  while ((await fetch('/api/media-go')).status !== 200) {
    await new Promise((r) => setTimeout(r, 200));
  }
  const other = new Audio('sounds/other.wav?under-load');
  const seen = await first(other, ['canplaythrough', 'error'], 15000);
  await fetch('/api/report/media-under-load', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ seen, duration: Math.round(other.duration * 10) / 10 }),
  });
}

main().catch((e) => report({ error: String(e && e.stack || e) }));

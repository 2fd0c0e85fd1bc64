// The features HTML5 game engines use, each checked on the private origin and reported as one
// named result: "ok", or what went wrong. Storage counts the starts the page has seen, in
// localStorage and IndexedDB, so that the test can follow them across restarts and builds.
import { answer } from './lib.mjs';

const instance = Math.random().toString(36).slice(2);
const results = {};

async function run(name, check) {
  try {
    const outcome = await check();
    results[name] = outcome === true ? 'ok' : String(outcome);
  } catch (e) {
    results[name] = 'threw ' + e;
  }
}

const fromWorker = (worker) => new Promise((resolve) => {
  worker.onmessage = (e) => resolve(e.data);
  worker.onerror = (e) => resolve('error ' + e.message);
});

function countStart() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('compat', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('counters');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction('counters', 'readwrite');
      const store = tx.objectStore('counters');
      let before = 0;
      store.get('starts').onsuccess = (e) => {
        before = e.target.result || 0;
        store.put(before + 1, 'starts');
      };
      tx.oncomplete = () => resolve(before);
      tx.onabort = () => reject(tx.error);
    };
  });
}

await run('es-module', () => answer === 42);
await run('dynamic-import', async () => (await import('./lib.mjs')).answer === 42);
await run('classic-worker', async () => (await fromWorker(new Worker('worker.js'))) === 'classic 42');
await run('module-worker', async () =>
  (await fromWorker(new Worker('worker.mjs', { type: 'module' }))) === 'module 42');
await run('wasm-streaming', async () => {
  const { instance: wasm } = await WebAssembly.instantiateStreaming(fetch('add.wasm'));
  return wasm.exports.add(2, 3) === 5;
});
await run('webgl1', () => document.createElement('canvas').getContext('webgl') !== null);
await run('webgl2', () => {
  const gl = document.createElement('canvas').getContext('webgl2');
  return gl !== null && typeof gl.texStorage2D === 'function';
});
await run('webaudio-decode', async () => {
  const context = new AudioContext();
  const buffer = await context.decodeAudioData(await (await fetch('tone.wav')).arrayBuffer());
  return Math.abs(buffer.duration - 1) < 0.05 || 'duration ' + buffer.duration;
});
await run('media-element', () => new Promise((resolve) => {
  const audio = new Audio('tone.wav');
  audio.oncanplay = () => resolve(Math.abs(audio.duration - 1) < 0.05 || 'duration ' + audio.duration);
  audio.onerror = () => resolve('error ' + audio.error.code);
}));
await run('font', async () => {
  const face = new FontFace('Compat Probe', 'url(probe-font.ttf)');
  await face.load();
  document.fonts.add(face);
  return document.fonts.check('16px "Compat Probe"');
});
await run('fetch-asset', async () => {
  const response = await fetch('/assets/v1/s.e2e1/probe/tile%20one.png');
  return (response.status === 200 && (await response.arrayBuffer()).byteLength === 5 * 1024 * 1024) ||
    'status ' + response.status;
});
await run('fetch-missing', async () => {
  const asset = await fetch('/assets/v1/s.e2e1/probe/missing.png');
  const file = await fetch('missing.js');
  return (asset.status === 404 && file.status === 404) || asset.status + ' ' + file.status;
});
await run('crypto-subtle', async () => {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
  const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
  return hex.startsWith('ba7816bf8f01cfea');
});

const starts = { localStorage: Number(localStorage.getItem('compat-starts') || 0) };
localStorage.setItem('compat-starts', String(starts.localStorage + 1));
try {
  starts.indexedDB = await countStart();
} catch (e) {
  starts.indexedDB = 'threw ' + e;
}
const build = (await (await fetch('build.txt')).text()).trim();
await fetch('/api/report/compat', {
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ instance, build, results, starts }),
});

// What a game built with WebAssembly threads needs: SharedArrayBuffer, a shared WebAssembly
// memory handed to a worker, Atomics.wait in the worker woken by Atomics.notify here. Reports one
// named result each through "/api/report/isolation".
'use strict';

async function threads() {
  const memory = new WebAssembly.Memory({ initial: 1, maximum: 1, shared: true });
  const worker = new Worker('worker.js');
  const cells = new Int32Array(memory.buffer);
  const result = new Promise((resolve) => {
    worker.onmessage = (e) => {
      if (e.data === 'waiting') {
        setTimeout(() => { Atomics.store(cells, 0, 42); Atomics.notify(cells, 0); }, 50);
      } else {
        resolve(e.data);
      }
    };
    worker.onerror = (e) => resolve('worker error ' + e.message);
  });
  try {
    worker.postMessage(memory);
  } catch (e) {
    return e.name;
  }
  return result;
}

async function main() {
  const page = await fetch(location.href);
  const results = {
    'shared-array-buffer': typeof SharedArrayBuffer,
    'opener-policy': String(page.headers.get('cross-origin-opener-policy')),
    'embedder-policy': String(page.headers.get('cross-origin-embedder-policy')),
    'cross-origin-isolated': String(self.crossOriginIsolated),
    'threads': await threads(),
  };
  await fetch('/api/report/isolation', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(results),
  });
}

main().catch((e) => fetch('/api/report/isolation', {
  method: 'POST', headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ error: String(e && e.stack || e) }),
}));

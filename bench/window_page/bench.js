// The window benchmark's page: fetches every asset named in list.json (all at once, or with
// list.concurrency requests outstanding), reading each body whole, and reports how long that
// took (from the first request to the last body). Before the load it asks "/api/ready" and waits
// for the answer, while the benchmark reads the memory figures before the load. The result goes
// to the page title ("done {...}", read by the benchmark's own window program) and to
// "/api/done" (forwarded by the program, or by nginx, to the benchmark's game server).
'use strict';

async function main() {
  const list = await (await fetch('list.json')).json();
  try {
    await fetch('/api/ready');
  } catch (e) {
    // The in-memory reference host answers no "/api/".
  }
  const started = performance.now();
  let bytes = 0;
  let failed = 0;
  const load = async (path) => {
    const response = await fetch(path);
    const body = await response.arrayBuffer();
    if (!response.ok) failed += 1;
    bytes += body.byteLength;
  };
  if (list.concurrency > 0) {
    // At most this many requests outstanding at once.
    let next = 0;
    const lane = async () => { while (next < list.assets.length) await load(list.assets[next++]); };
    await Promise.all(Array.from({ length: list.concurrency }, lane));
  } else {
    await Promise.all(list.assets.map(load));
  }
  const result = { ms: performance.now() - started, count: list.assets.length, bytes, failed };
  document.getElementById('state').textContent = JSON.stringify(result);
  try {
    await fetch('/api/done', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(result),
    });
  } catch (e) {
    // The in-memory reference host answers no "/api/"; the benchmark reads its title.
  }
  document.title = 'done ' + JSON.stringify(result);
}

main().catch((e) => { document.title = 'done ' + JSON.stringify({ error: String(e) }); });

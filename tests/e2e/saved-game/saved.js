// Reports which program version serves it and the progress the player saved in an earlier run,
// in localStorage and in IndexedDB; saves progress in both on its first run.
const idb = (mode, fn) => new Promise((resolve, reject) => {
  const open = indexedDB.open('game', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('saves');
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const tx = open.result.transaction('saves', mode);
    const request = fn(tx.objectStore('saves'));
    tx.oncomplete = () => { open.result.close(); resolve(request.result); };
    tx.onabort = () => reject(tx.error);
  };
});

(async () => {
  const config = await (await fetch('/config.json')).json();
  const saved = localStorage.getItem('progress');
  if (saved === null) localStorage.setItem('progress', 'level-7-' + Math.random().toString(36).slice(2));
  const progress = localStorage.getItem('progress');
  let savedIdb = null;
  try {
    savedIdb = (await idb('readonly', (store) => store.get('progress'))) ?? null;
    if (savedIdb === null) await idb('readwrite', (store) => store.put(progress, 'progress'));
  } catch (e) {
    savedIdb = 'failed: ' + e;
  }
  await fetch('/api/report/load', {
    method: 'POST',
    headers: {'content-type': 'application/json'},
    body: JSON.stringify({version: config.desktop.version, saved, savedIdb, progress}),
  });
})();

// Reports which program version serves it and the progress the player saved in an earlier run;
// saves progress on its first run.
(async () => {
  const config = await (await fetch('/config.json')).json();
  const saved = localStorage.getItem('progress');
  if (saved === null) localStorage.setItem('progress', 'level-7-' + Math.random().toString(36).slice(2));
  await fetch('/api/report/load', {
    method: 'POST',
    headers: {'content-type': 'application/json'},
    body: JSON.stringify({version: config.desktop.version, saved, progress: localStorage.getItem('progress')}),
  });
})();

// Put first into the <head> of a game by others, as a file script (the strict page policy runs
// it): reports to "/api/loaded" what the game did, 2.5 s after its load event and after each key
// the player releases. The game's own code is not changed.
(() => {
  const me = document.currentScript;
  const game = me.dataset.game;
  const count = me.dataset.count;  // a selector whose matches are counted, e.g. the board's tiles
  const seen = { webgl: false, contexts: [], playing: [] };
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
    const context = getContext.call(this, type, ...rest);
    if (context && /^(webgl|webgl2|experimental-webgl)$/.test(type)) seen.webgl = true;
    return context;
  };
  if (window.AudioContext) {
    const Native = window.AudioContext;
    window.AudioContext = class extends Native {
      constructor(...args) { super(...args); seen.contexts.push(this); }
    };
  }
  document.addEventListener('playing', (e) => seen.playing.push(e.target.currentSrc), true);
  const report = (phase) => {
    const storage = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      storage[key] = localStorage.getItem(key);
    }
    return fetch('/api/loaded', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        game, phase, page: location.href, webgl: seen.webgl,
        audio: seen.contexts.map((c) => ({ state: c.state, time: c.currentTime })),
        playing: seen.playing, storage,
        count: count ? document.querySelectorAll(count).length : null,
        game_says: window.compatResult || null,
      }),
    });
  };
  window.compatReport = report;
  addEventListener('load', () => setTimeout(() => report('loaded'), 2500));
  addEventListener('keyup', () => setTimeout(() => report('key'), 300));
})();

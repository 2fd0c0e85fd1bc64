// Tessary Mosaic: startup, loading screen, and the game screen.
//
// What the page reports to its server:
//   POST /api/loaded  once per page load, when loading ends (or fails):
//                     {"assets": loaded, "failed": failed, "stamp": stamp or null,
//                      "version": desktop version or null[, "error": text when startup failed]}
//   POST /api/score   on every solved puzzle: {"level": level number, "moves": moves}

import { Board } from "./board.js";
import {
  StartupError,
  assetUrl,
  loadAssets,
  loadConfig,
  loadStamp,
  readPuzzles,
} from "./loader.js";
import { fetchJson, postJson } from "./net.js";
import { Sounds } from "./sound.js";
import { BoardView } from "./view.js";

const $ = (id) => document.getElementById(id);

// Where the page is, for people (the status and error lines) and for tests (body data-phase and
// window.tessMosaic).
const state = {
  phase: "starting",
  stamp: null,
  version: null,
  assets: 0,
  failed: 0,
  level: null,
  moves: 0,
  solved: false,
  error: null,
};

function setPhase(phase) {
  state.phase = phase;
  document.body.dataset.phase = phase;
}

function status(text) {
  $("status").textContent = text;
}

function showError(text) {
  const line = $("error");
  line.hidden = false;
  line.textContent = line.textContent ? `${line.textContent} ${text}` : text;
}

function progress(label, done, total) {
  $("loading-label").textContent = label;
  const fraction = total > 0 ? done / total : 0;
  $("loading-fill").style.width = `${Math.round(fraction * 100)}%`;
  $("loading-count").textContent = total > 0 ? `${done} / ${total}` : "";
}

let loadedReported = false;

async function reportLoaded(extra = {}) {
  if (loadedReported) return;
  loadedReported = true;
  const report = {
    assets: state.assets,
    failed: state.failed,
    stamp: state.stamp,
    version: state.version,
    ...extra,
  };
  try {
    const code = await postJson("/api/loaded", report);
    if (code < 200 || code > 299) status(`The server answered ${code} to the load report.`);
  } catch (e) {
    status(`The load report did not reach the server (${e.message}).`);
  }
}

// ------------------------------------------------------------------------------------------
// Game screen

class Game {
  constructor(puzzles, loaded, config) {
    this.puzzles = puzzles;
    this.images = loaded.images;
    this.sounds = new Sounds(loaded.sounds);
    this.config = config;
    this.level = null;
    this.board = null;
    this.shuffles = 0;
    this.view = new BoardView($("board"), (a, b) => this.swap(a, b));

    $("shuffle").addEventListener("click", () => this.start(this.level, this.shuffles + 1));
    $("next").addEventListener("click", () => this.next());
    window.addEventListener("resize", () => this.layout());

    const banner = this.images.get(puzzles.ui.banner);
    if (banner) {
      $("banner").src = banner.objectUrl;
      $("banner").hidden = false;
      $("title").hidden = true;
    }
    const button = this.images.get(puzzles.ui.button);
    if (button) {
      for (const b of document.querySelectorAll("button.ui")) {
        b.style.backgroundImage = `url("${button.objectUrl}")`;
      }
    }
    this.buildLevelList();
  }

  buildLevelList() {
    const nav = $("levels");
    nav.textContent = "";
    for (const level of this.puzzles.levels) {
      const item = document.createElement("button");
      item.type = "button";
      item.className = "level";
      item.dataset.level = String(level.number);
      item.title = level.name;
      const preview = this.images.get(level.preview);
      if (preview) {
        const img = document.createElement("img");
        img.src = preview.objectUrl;
        img.alt = "";
        item.append(img);
      }
      const label = document.createElement("span");
      label.textContent = `${level.number}. ${level.name}`;
      item.append(label);
      item.addEventListener("click", () => this.start(level, 0));
      nav.append(item);
    }
  }

  layout() {
    const stage = $("stage");
    // Room under the board for the status line, the error line (when shown) and the footer.
    const below = $("status").offsetHeight + $("footer").offsetHeight + 40 +
      ($("error").hidden ? 0 : $("error").offsetHeight + 8);
    const top = stage.getBoundingClientRect().top + window.scrollY;
    const avail = Math.min(stage.clientWidth, window.innerHeight - top - below);
    this.view.resize(Math.max(240, Math.min(640, Math.floor(avail))));
  }

  start(level, shuffles) {
    this.level = level;
    this.shuffles = shuffles;
    this.board = new Board(level.size);
    this.board.shuffle(level.number * 7919 + shuffles);
    this.scoreSent = false;
    const tiles = level.tiles.map((path) => this.images.get(path) || null);
    this.view.show(this.board, tiles, this.images.get(this.puzzles.ui.frame) || null);

    const bg = this.images.get(level.background);
    document.body.style.backgroundImage = bg ? `url("${bg.objectUrl}")` : "";
    for (const item of document.querySelectorAll("#levels .level")) {
      item.classList.toggle("current", item.dataset.level === String(level.number));
    }
    $("level-name").textContent = `${level.number}. ${level.name}`;
    $("solved").hidden = true;
    $("next").disabled = level.number >= this.puzzles.levels.length;
    state.level = level.number;
    state.solved = false;
    this.updateMoves();
    this.showBest();
    this.layout();
  }

  next() {
    const i = this.puzzles.levels.indexOf(this.level);
    if (i + 1 < this.puzzles.levels.length) this.start(this.puzzles.levels[i + 1], 0);
  }

  updateMoves() {
    state.moves = this.board.moves;
    $("moves").textContent = String(this.board.moves);
  }

  bestKey() {
    return `tessary-mosaic.best.${this.level.id}`;
  }

  showBest() {
    let best = null;
    try {
      best = window.localStorage.getItem(this.bestKey());
    } catch {
      // Storage may be unavailable; the best score is only a nicety.
    }
    $("best").textContent = best ? `Best: ${best} moves` : "";
  }

  saveBest(moves) {
    try {
      const old = Number(window.localStorage.getItem(this.bestKey()));
      if (!old || moves < old) window.localStorage.setItem(this.bestKey(), String(moves));
    } catch {
      // See showBest.
    }
  }

  swap(a, b) {
    if (this.board.solved() || !this.board.swap(a, b)) return false;
    this.updateMoves();
    if (this.board.solved()) this.solved();
    else this.sounds.play(this.puzzles.sounds.swap, 0.5);
    return true;
  }

  solved() {
    state.solved = true;
    const moves = this.board.moves;
    this.view.locked = true;
    this.sounds.play(this.puzzles.sounds.solved);
    this.saveBest(moves);
    this.showBest();
    $("solved-detail").textContent = `${this.level.name} in ${moves} moves.`;
    $("solved").hidden = false;
    this.submitScore(this.level.number, moves);
  }

  async submitScore(level, moves) {
    try {
      const code = await postJson("/api/score", { level, moves });
      status(code >= 200 && code < 300 ? `Score saved: level ${level}, ${moves} moves.`
                                       : `The score was not saved (the server answered ${code}).`);
    } catch (e) {
      status(`The score was not saved (${e.message}).`);
    }
  }
}

// ------------------------------------------------------------------------------------------
// Startup

async function startup() {
  setPhase("loading");
  progress("Reading the configuration…", 0, 0);
  const config = await loadConfig();
  state.version = config.version;
  document.title = config.title;

  progress("Asking for the asset version…", 0, 0);
  state.stamp = await loadStamp();

  progress("Loading the puzzles…", 0, 0);
  let puzzles;
  try {
    const doc = await fetchJson(assetUrl(config.assetBase, state.stamp, config.dataFile), "default");
    puzzles = readPuzzles(doc, config.boardSize);
  } catch (e) {
    state.failed = 1;
    throw e instanceof StartupError ? e : new StartupError(`Could not load the puzzles (${e.message}).`);
  }
  state.assets = 1;

  const total = puzzles.paths.length + 1;
  progress("Loading assets…", 1, total);
  const loaded = await loadAssets(config.assetBase, state.stamp, puzzles.paths, (done) =>
    progress("Loading assets…", done + 1, total),
  );
  state.assets += puzzles.paths.length - loaded.failures.length;
  state.failed = loaded.failures.length;
  await reportLoaded();

  if (loaded.failures.length > 0) {
    const first = loaded.failures[0];
    showError(`${loaded.failures.length} of ${total} assets failed to load (first: ${first.reason}).`);
    for (const f of loaded.failures) console.warn(`asset failed: ${f.path}: ${f.reason}`);
  }

  $("loading").hidden = true;
  $("game").hidden = false;
  $("footer").textContent = `${config.version ? `desktop ${config.version}` : "browser"} · assets ${state.stamp} · ${state.assets} assets`;
  const game = new Game(puzzles, loaded, config);
  game.start(puzzles.levels[0], 0);
  // For end-to-end tests: the board (cell -> tile; solved when cells[i] === i), a swap, and
  // where each cell is on the page (to click it like a player).
  window.tessMosaic.cells = () => [...game.board.cells];
  window.tessMosaic.swap = (a, b) => game.view.swap(a, b);
  window.tessMosaic.cellCenter = (cell) => game.view.cellCenter(cell);
  setPhase("ready");
}

window.tessMosaic = { state };

startup().catch(async (e) => {
  const message = e instanceof StartupError ? e.message : `Unexpected error: ${e && e.message ? e.message : e}`;
  state.error = message;
  setPhase("error");
  $("loading").hidden = true;
  showError(message);
  console.error(e);
  await reportLoaded({ error: message });
});

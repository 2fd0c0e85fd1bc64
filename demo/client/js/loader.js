// Startup loading: the configuration document, the version document (whose "assets" member is
// the asset stamp), the puzzle data file, then every asset it lists, all through stamped URLs
// ("<assetBase>/s.<stamp>/<path>").

import { fetchBytes, fetchJson } from "./net.js";

const STAMP = /^[0-9a-z]{1,16}$/;
const PARALLEL = 6;
const DECODE_TIMEOUT_MS = 10000;

export class StartupError extends Error {}

// Reads "/config.json". Outside the desktop client (a plain browser on a development server)
// the document is the build's own file: no "assetBase", no "desktop"; both have defaults.
export async function loadConfig() {
  let config;
  try {
    config = await fetchJson("/config.json");
  } catch (e) {
    throw new StartupError(`Could not read the configuration (${e.message}).`);
  }
  if (config === null || typeof config !== "object" || Array.isArray(config)) {
    throw new StartupError("The configuration document is not a JSON object.");
  }
  const base = typeof config.assetBase === "string" ? config.assetBase : "/assets/v1";
  const desktop = config.desktop;
  return {
    raw: config,
    assetBase: base.replace(/\/+$/, ""),
    version:
      desktop && typeof desktop === "object" && typeof desktop.version === "string"
        ? desktop.version
        : null,
    title: typeof config.title === "string" ? config.title : "Tessary Mosaic",
    boardSize: Number.isInteger(config.boardSize) ? config.boardSize : 4,
    dataFile: typeof config.dataFile === "string" ? config.dataFile : "puzzles.json",
  };
}

export async function loadStamp() {
  let doc;
  try {
    doc = await fetchJson("/version.json");
  } catch (e) {
    throw new StartupError(`Could not read the version document (${e.message}).`);
  }
  const stamp = doc && typeof doc === "object" ? doc.assets : undefined;
  if (typeof stamp !== "string" || !STAMP.test(stamp)) {
    throw new StartupError(`The version document names no valid asset stamp (${JSON.stringify(stamp)}).`);
  }
  return stamp;
}

// A relative asset path: segments without "." / ".." / empty ones, no backslash.
function validPath(path) {
  return (
    typeof path === "string" &&
    path.length > 0 &&
    !path.includes("\\") &&
    path.split("/").every((s) => s !== "" && s !== "." && s !== "..")
  );
}

export function assetUrl(base, stamp, path) {
  // Each segment is encoded on its own, so "ui/title banner.png" becomes ".../ui/title%20banner.png".
  return `${base}/s.${stamp}/${path.split("/").map(encodeURIComponent).join("/")}`;
}

// Checks the puzzle data file and returns it with the list of every asset path it names.
export function readPuzzles(doc, defaultSize) {
  const fail = (why) => {
    throw new StartupError(`The puzzle data file is not usable: ${why}.`);
  };
  if (!doc || typeof doc !== "object" || !Array.isArray(doc.levels) || doc.levels.length === 0) {
    fail("it lists no levels");
  }
  const paths = new Set();
  const add = (path, what) => {
    if (!validPath(path)) fail(`${what} has no valid path`);
    paths.add(path);
  };
  const levels = doc.levels.map((level, i) => {
    if (!level || typeof level !== "object") fail(`level ${i + 1} is not an object`);
    const size = Number.isInteger(level.size) ? level.size : defaultSize;
    if (!Array.isArray(level.tiles) || level.tiles.length !== size * size) {
      fail(`level ${i + 1} does not have ${size * size} tiles`);
    }
    level.tiles.forEach((t, k) => add(t, `tile ${k} of level ${i + 1}`));
    if (level.background !== undefined) add(level.background, `the background of level ${i + 1}`);
    if (level.preview !== undefined) add(level.preview, `the preview of level ${i + 1}`);
    return {
      number: i + 1,
      id: String(level.id ?? i + 1),
      name: typeof level.name === "string" ? level.name : `Level ${i + 1}`,
      size,
      tiles: level.tiles,
      background: level.background,
      preview: level.preview,
    };
  });
  for (const group of ["sounds", "ui"]) {
    const members = doc[group] && typeof doc[group] === "object" ? doc[group] : {};
    for (const [key, path] of Object.entries(members)) add(path, `${group}.${key}`);
  }
  for (const path of Array.isArray(doc.backgrounds) ? doc.backgrounds : []) add(path, "a background");
  return {
    levels,
    sounds: doc.sounds || {},
    ui: doc.ui || {},
    paths: [...paths].sort(),
  };
}

function kindOf(path) {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  if (["png", "jpg", "jpeg", "gif", "webp", "svg"].includes(ext)) return "image";
  if (["wav", "ogg", "mp3"].includes(ext)) return "sound";
  return "data";
}

const MIME = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif",
  webp: "image/webp", svg: "image/svg+xml", wav: "audio/wav", ogg: "audio/ogg", mp3: "audio/mpeg" };

function decodeImage(blob, path) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(blob);
    const img = new Image();
    const timer = setTimeout(() => {
      URL.revokeObjectURL(url);
      reject(new Error(`${path}: image not decoded within ${DECODE_TIMEOUT_MS / 1000} s`));
    }, DECODE_TIMEOUT_MS);
    img.onload = () => {
      clearTimeout(timer);
      img.objectUrl = url; // kept alive: the page shows some images through CSS and <img>
      resolve(img);
    };
    img.onerror = () => {
      clearTimeout(timer);
      URL.revokeObjectURL(url);
      reject(new Error(`${path}: not a decodable image`));
    };
    img.src = url;
  });
}

// Loads every path; a failure of one asset does not stop the others. onProgress(done, total)
// runs after each asset. Resolves to { images, sounds, failures }.
export async function loadAssets(base, stamp, paths, onProgress) {
  const images = new Map();
  const sounds = new Map();
  const failures = [];
  let next = 0;
  let done = 0;

  async function one(path) {
    const { body, type } = await fetchBytes(assetUrl(base, stamp, path));
    const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
    const blob = new Blob([body], { type: MIME[ext] || type || "application/octet-stream" });
    const kind = kindOf(path);
    if (kind === "image") images.set(path, await decodeImage(blob, path));
    else if (kind === "sound") sounds.set(path, blob);
  }

  async function worker() {
    while (next < paths.length) {
      const path = paths[next++];
      try {
        await one(path);
      } catch (e) {
        failures.push({ path, reason: e.message });
      }
      done++;
      onProgress(done, paths.length);
    }
  }

  await Promise.all(Array.from({ length: Math.min(PARALLEL, paths.length) }, worker));
  return { images, sounds, failures };
}

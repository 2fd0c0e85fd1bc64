// Draws a Board on a canvas and turns pointer input into swaps: click one tile and then another,
// or drag a tile onto another. The view never changes the board itself; it asks onSwap(a, b).

const GROUT = "#1c181e";
const GOLD = "#d8b460";
const DRAG_THRESHOLD = 6; // CSS pixels a press must travel before it counts as a drag
const SWAP_MS = 140;

export class BoardView {
  constructor(canvas, onSwap) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.onSwap = onSwap;
    this.board = null;
    this.tiles = [];
    this.frame = null;
    this.selected = null;
    this.press = null; // { cell, x, y, dragging }
    this.anim = null; // { a, b, t0 }
    this.cssSize = 0;
    this.locked = false;

    canvas.addEventListener("pointerdown", (e) => this.down(e));
    canvas.addEventListener("pointermove", (e) => this.move(e));
    canvas.addEventListener("pointerup", (e) => this.up(e));
    canvas.addEventListener("pointercancel", () => this.cancel());
    canvas.addEventListener("lostpointercapture", () => this.cancel());
  }

  // tiles: one image (or null when it failed to load) per tile number.
  show(board, tiles, frame) {
    this.board = board;
    this.tiles = tiles;
    this.frame = frame;
    this.selected = null;
    this.press = null;
    this.anim = null;
    this.locked = false;
    this.draw();
  }

  // Sizes the canvas to cssSize CSS pixels, with a backing store at the device's pixel ratio.
  resize(cssSize) {
    const ratio = window.devicePixelRatio || 1;
    this.cssSize = cssSize;
    this.canvas.style.width = `${cssSize}px`;
    this.canvas.style.height = `${cssSize}px`;
    this.canvas.width = Math.round(cssSize * ratio);
    this.canvas.height = Math.round(cssSize * ratio);
    this.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.draw();
  }

  get border() {
    return Math.max(6, Math.round(this.cssSize * 0.03));
  }

  get tileSize() {
    return (this.cssSize - 2 * this.border) / this.board.size;
  }

  cellOrigin(cell) {
    const n = this.board.size;
    const t = this.tileSize;
    return [this.border + (cell % n) * t, this.border + Math.floor(cell / n) * t];
  }

  // The centre of a cell in page (client) coordinates.
  cellCenter(cell) {
    const rect = this.canvas.getBoundingClientRect();
    const [x, y] = this.cellOrigin(cell);
    const half = this.tileSize / 2;
    return { x: rect.left + x + half, y: rect.top + y + half };
  }

  cellAt(x, y) {
    if (!this.board) return null;
    const n = this.board.size;
    const col = Math.floor((x - this.border) / this.tileSize);
    const row = Math.floor((y - this.border) / this.tileSize);
    if (col < 0 || row < 0 || col >= n || row >= n) return null;
    return row * n + col;
  }

  point(e) {
    const rect = this.canvas.getBoundingClientRect();
    return [e.clientX - rect.left, e.clientY - rect.top];
  }

  down(e) {
    if (this.locked || !this.board) return;
    const [x, y] = this.point(e);
    const cell = this.cellAt(x, y);
    if (cell === null) return;
    this.press = { cell, x, y, startX: x, startY: y, dragging: false };
    this.canvas.setPointerCapture(e.pointerId);
    e.preventDefault();
  }

  move(e) {
    if (!this.press) return;
    const [x, y] = this.point(e);
    this.press.x = x;
    this.press.y = y;
    if (!this.press.dragging &&
        Math.hypot(x - this.press.startX, y - this.press.startY) > DRAG_THRESHOLD) {
      this.press.dragging = true;
      this.selected = null;
    }
    if (this.press.dragging) this.draw();
  }

  up(e) {
    const press = this.press;
    if (!press) return;
    this.press = null;
    const [x, y] = this.point(e);
    if (press.dragging) {
      const target = this.cellAt(x, y);
      if (target !== null && target !== press.cell) this.swap(press.cell, target);
      else this.draw();
      return;
    }
    if (this.selected === null) {
      this.selected = press.cell;
    } else if (this.selected === press.cell) {
      this.selected = null;
    } else {
      const first = this.selected;
      this.selected = null;
      this.swap(first, press.cell);
      return;
    }
    this.draw();
  }

  cancel() {
    if (!this.press) return;
    this.press = null;
    this.draw();
  }

  // Asks for the swap and animates it; returns whether it happened.
  swap(a, b) {
    if (!this.onSwap(a, b)) {
      this.draw();
      return false;
    }
    this.anim = { a, b, t0: performance.now() };
    const step = () => {
      if (!this.anim) return;
      this.draw();
      if (performance.now() - this.anim.t0 < SWAP_MS) requestAnimationFrame(step);
      else {
        this.anim = null;
        this.draw();
      }
    };
    requestAnimationFrame(step);
    return true;
  }

  drawTile(tile, x, y, size) {
    const ctx = this.ctx;
    const img = this.tiles[tile];
    if (img) {
      ctx.drawImage(img, x, y, size, size);
      return;
    }
    // Stand-in for a tile whose image did not load: still playable by its number.
    ctx.fillStyle = `hsl(${(tile * 47) % 360} 35% 32%)`;
    ctx.fillRect(x, y, size, size);
    ctx.strokeStyle = GROUT;
    ctx.strokeRect(x + 0.5, y + 0.5, size - 1, size - 1);
    ctx.fillStyle = "#e8e2d0";
    ctx.font = `${Math.round(size * 0.35)}px sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(String(tile + 1), x + size / 2, y + size / 2);
  }

  drawFrame() {
    const ctx = this.ctx;
    const s = this.cssSize;
    const b = this.border;
    const img = this.frame;
    if (!img) {
      ctx.fillStyle = "#8a6a2a";
      ctx.fillRect(0, 0, s, s);
      return;
    }
    // Nine-slice: corners kept square, edges stretched along their length.
    const e = Math.floor(img.naturalWidth / 8);
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    const pieces = [
      [0, 0, e, e, 0, 0, b, b],
      [w - e, 0, e, e, s - b, 0, b, b],
      [0, h - e, e, e, 0, s - b, b, b],
      [w - e, h - e, e, e, s - b, s - b, b, b],
      [e, 0, w - 2 * e, e, b, 0, s - 2 * b, b],
      [e, h - e, w - 2 * e, e, b, s - b, s - 2 * b, b],
      [0, e, e, h - 2 * e, 0, b, b, s - 2 * b],
      [w - e, e, e, h - 2 * e, s - b, b, b, s - 2 * b],
    ];
    for (const p of pieces) ctx.drawImage(img, ...p);
  }

  draw() {
    if (!this.board || !this.cssSize) return;
    const ctx = this.ctx;
    const t = this.tileSize;
    ctx.clearRect(0, 0, this.cssSize, this.cssSize);
    this.drawFrame();
    ctx.fillStyle = GROUT;
    ctx.fillRect(this.border, this.border, t * this.board.size, t * this.board.size);

    const dragged = this.press && this.press.dragging ? this.press.cell : null;
    const progress = this.anim ? Math.min(1, (performance.now() - this.anim.t0) / SWAP_MS) : 1;
    const eased = 1 - (1 - progress) ** 3;
    const moving = [];
    this.board.cells.forEach((tile, cell) => {
      if (cell === dragged) return;
      let [x, y] = this.cellOrigin(cell);
      if (this.anim && (cell === this.anim.a || cell === this.anim.b)) {
        const from = this.cellOrigin(cell === this.anim.a ? this.anim.b : this.anim.a);
        x = from[0] + (x - from[0]) * eased;
        y = from[1] + (y - from[1]) * eased;
        moving.push([tile, x, y]);
        return;
      }
      this.drawTile(tile, x, y, t);
    });
    for (const [tile, x, y] of moving) this.drawTile(tile, x, y, t);
    if (!this.board.solved()) {
      // Seams between tiles, so the player sees where one tile ends; gone once solved.
      ctx.fillStyle = "rgba(8, 6, 10, 0.55)";
      for (let i = 1; i < this.board.size; i++) {
        const p = this.border + i * t;
        ctx.fillRect(p - 1, this.border, 2, t * this.board.size);
        ctx.fillRect(this.border, p - 1, t * this.board.size, 2);
      }
    }

    if (this.selected !== null) {
      const [x, y] = this.cellOrigin(this.selected);
      ctx.lineWidth = 3;
      ctx.strokeStyle = GOLD;
      ctx.strokeRect(x + 1.5, y + 1.5, t - 3, t - 3);
    }
    if (dragged !== null) {
      const target = this.cellAt(this.press.x, this.press.y);
      if (target !== null && target !== dragged) {
        const [x, y] = this.cellOrigin(target);
        ctx.lineWidth = 3;
        ctx.strokeStyle = GOLD;
        ctx.strokeRect(x + 1.5, y + 1.5, t - 3, t - 3);
      }
      const [ox, oy] = this.cellOrigin(dragged);
      const x = ox + this.press.x - this.press.startX;
      const y = oy + this.press.y - this.press.startY;
      ctx.save();
      ctx.shadowColor = "rgba(0, 0, 0, 0.6)";
      ctx.shadowBlur = 16;
      ctx.globalAlpha = 0.92;
      this.drawTile(this.board.cells[dragged], x, y, t);
      ctx.restore();
    }
    if (this.board.solved() && !this.anim) {
      ctx.lineWidth = 4;
      ctx.strokeStyle = GOLD;
      ctx.strokeRect(this.border - 2, this.border - 2, t * this.board.size + 4, t * this.board.size + 4);
    }
  }
}

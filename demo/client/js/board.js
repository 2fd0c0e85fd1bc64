// The puzzle model: a square board whose cells hold tile numbers. Tile t belongs in cell t, so the
// board is solved when every cell holds its own number. Any arrangement can be solved by swaps,
// so every shuffle is playable. No DOM here.

// A small seeded generator (mulberry32): the same level and shuffle count give the same board,
// which keeps screenshots and tests repeatable.
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export class Board {
  constructor(size) {
    if (!Number.isInteger(size) || size < 2 || size > 8) {
      throw new Error(`board size ${size} is not between 2 and 8`);
    }
    this.size = size;
    this.cells = Array.from({ length: size * size }, (_, i) => i);
    this.moves = 0;
  }

  get count() {
    return this.cells.length;
  }

  // Shuffles until at least three quarters of the tiles are out of place, so that a fresh board
  // never starts solved or nearly solved.
  shuffle(seed) {
    const random = seededRandom(seed);
    const need = Math.ceil(this.count * 0.75);
    do {
      for (let i = this.count - 1; i > 0; i--) {
        const j = Math.floor(random() * (i + 1));
        [this.cells[i], this.cells[j]] = [this.cells[j], this.cells[i]];
      }
    } while (this.misplaced() < need);
    this.moves = 0;
  }

  misplaced() {
    return this.cells.reduce((n, tile, cell) => n + (tile === cell ? 0 : 1), 0);
  }

  solved() {
    return this.misplaced() === 0;
  }

  // Swaps the tiles of two different cells and counts one move. Returns false (and counts
  // nothing) for the same cell twice or a cell off the board.
  swap(a, b) {
    const valid = (c) => Number.isInteger(c) && c >= 0 && c < this.count;
    if (!valid(a) || !valid(b) || a === b) return false;
    [this.cells[a], this.cells[b]] = [this.cells[b], this.cells[a]];
    this.moves++;
    return true;
  }
}

// Plays sounds from bytes the loader fetched: each becomes a blob: URL on an <audio> element
// (the content security policy allows blob: media). Playback is best effort: a web view without
// an audio backend, or one that refuses playback, leaves the game silent but working.

export class Sounds {
  constructor(blobs) {
    this.players = new Map();
    for (const [name, blob] of blobs) {
      const audio = new Audio(URL.createObjectURL(blob));
      audio.preload = "auto";
      this.players.set(name, audio);
    }
  }

  play(name, volume = 1) {
    const audio = this.players.get(name);
    if (!audio) return;
    try {
      audio.currentTime = 0;
      audio.volume = volume;
      const started = audio.play();
      if (started && started.catch) started.catch(() => {});
    } catch {
      // Not playable here; the game goes on without sound.
    }
  }
}

// A title screen as many small games have it: a key press reloads the page into the game, whose
// music (an <audio> element through howler.js, html5 mode) then starts without another gesture.
window.compatResult = { reloaded: sessionStorage.getItem('started') === '1', played: false, error: null };
if (!window.compatResult.reloaded) {
  addEventListener('keydown', () => { sessionStorage.setItem('started', '1'); location.reload(); });
} else {
  const music = new Howl({
    src: ['music.wav'], html5: true, loop: true,
    onplay: () => { window.compatResult.played = true; window.compatReport('played'); },
    onplayerror: (id, error) => { window.compatResult.error = String(error); window.compatReport('playerror'); },
  });
  music.play();
}

// A page with the problems a broken game build has: the same uncaught error on every frame for a
// while, a promise rejected with nobody listening, a sound file that is not there, an inline
// script, a script from a blob: URL and an image from elsewhere that the page's policy refuses.
let frames = 0;
const tick = () => {
  if (++frames > 40) {
    window.compatResult = { frames, inlineRan: window.inlineRan === true, blobRan: window.blobRan === true };
    window.compatReport('done');
    return;
  }
  requestAnimationFrame(tick);
  null.thisFails;
};
requestAnimationFrame(tick);
Promise.reject(new RangeError('level 7 is missing'));
new Audio('missing-music.ogg').play();
const inline = document.createElement('script');
inline.textContent = 'window.inlineRan = true;';
document.head.appendChild(inline);
const part = document.createElement('script');
part.src = URL.createObjectURL(new Blob(['window.blobRan = true;'], { type: 'text/javascript' }));
document.head.appendChild(part);
const picture = new Image();
picture.src = 'https://elsewhere.example/picture.png';

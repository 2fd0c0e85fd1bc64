// Waits on the first cell of the shared memory it is given until the page changes it.
onmessage = (e) => {
  const cells = new Int32Array(e.data.buffer);
  postMessage('waiting');
  const woke = Atomics.wait(cells, 0, 0, 5000);
  postMessage(woke + ' ' + cells[0]);
};

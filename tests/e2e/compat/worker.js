importScripts('worker-lib.js');
postMessage('classic ' + self.answer);

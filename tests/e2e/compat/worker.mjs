import { answer } from './lib.mjs';
postMessage('module ' + answer);

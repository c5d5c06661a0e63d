// The page's side of the IPC bridge, injected before any script of the
// application's own pages runs. Calls go out through the web view's message
// handler; answers and events come back from the native side, in the order the
// native side sent them.
(() => {
  if (window.__SELVRAS__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.selvrasIpc;
  if (!handler) return;
  // Tells this page's answers apart from those owed to a page loaded earlier.
  const key = (crypto.randomUUID && crypto.randomUUID()) || String(Math.random()).slice(2);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  // Commands whose answer is bytes: the native side sends them as base64.
  const bytesAnswers = new Set(['plugin:fs|read_file']);

  const call = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    // A message is a small header (a flat JSON object, on one line) and, for
    // JSON arguments, the arguments' own JSON after a line break: large
    // arguments are neither escaped into the header nor parsed twice.
    const header = { key, id, cmd: String(cmd) };
    let body = '';
    if (args instanceof ArrayBuffer) header.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) header.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else body = '\n' + JSON.stringify(args === undefined ? {} : args);
    try {
      handler.postMessage(JSON.stringify(header) + body);
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });

  const invoke = (cmd, args) => {
    const answer = call(cmd, args);
    return bytesAnswers.has(String(cmd)) ? answer.then(fromBase64) : answer;
  };

  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => callback({ event, payload });
    listeners.get(event).add(entry);
    return () => { const set = listeners.get(event); if (set) set.delete(entry); };
  };

  const answer = (answerKey, id, ok, text) => {
    if (answerKey !== key) return;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(JSON.parse(text)); else call.reject(text);
  };

  const emit = (event, text) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(text);
    for (const entry of [...set]) {
      try { entry(payload); } catch (error) { console.error(error); }
    }
  };

  const convertFileSrc = (path) => 'asset://localhost/' + encodeURIComponent(path);

  Object.defineProperty(window, '__SELVRAS__', {
    value: Object.freeze({ invoke, listen, convertFileSrc }), writable: false, configurable: false,
  });
  Object.defineProperty(window, '__SELVRAS_NATIVE__', {
    value: Object.freeze({ answer, emit }), writable: false, configurable: false,
  });
})();

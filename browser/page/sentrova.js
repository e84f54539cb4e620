// sentrova.js: the control for a web page, served by sentrova-browser-host.
//
//   <script src="http://127.0.0.1:47810/sentrova.js"></script>    (a page of another server)
//   const control = await Sentrova.create(document.getElementById('control'));
//   control.OnFaceModelStop = function (param) { ... };       // the eight events
//   window.callbackfunction = function (code, json) { ... };  // the page's script function
//   const r = await control.OpenVISCameraDev(0, 0);            // the 33 methods, as promises
//
// Methods and events are found by name without regard to case, as the control's dispatch
// table finds them. Numbers pass as I4 when they are 32-bit integers and as R4 otherwise,
// texts as BSTR; the control checks them as its dispatch interface does, and a call it
// refuses rejects its promise with a SentrovaError whose `code` is the dispatch error
// (0x80020005 type mismatch, 0x8002000E wrong argument count, ...) and whose `argument`
// is the position of the argument at fault (-1 when none).
//
// While the control shows the camera in its own window (OpenVISCameraDev(0, ...)) or has
// the reader opened with OpenVeinDev(0, ...), its messages go to the page's global
// callbackfunction(code, json); a page without one loses them, as it would in any other
// container. Otherwise they arrive as the events.
//
// The host is the one this script came from (options.host "127.0.0.1:N" or options.port N
// name another; options.url a whole socket address). A page of the host's own is let in by
// the cookie its address set; such a page's address loses its one-time token at once (the
// token works only once, and it should not stay in the history). A page of another server
// is let in when its origin is on the host's list.
//
// The element passed to create() receives the control's area: its 400 x 300 video
// window, where the camera's preview with its guide box appears while the camera runs.
(function (global) {
  'use strict';

  const METHODS = [
    'AboutBox', 'GetLocalMacIP', 'GetIdentifyCardReaderID', 'GetIdentifyCardInfo', 'OpenVISCameraDev',
    'OpenNIRCameraDev', 'GetVISCameraIndex', 'GetNIRCameraIndex', 'SetIfDrawRect', 'DisplayVISVideoProWnd',
    'DisplayNIRVideoProWnd', 'CloseVISCameraDev', 'CloseNIRCameraDev', 'SendModelRequest', 'SendVISRecogRequest',
    'SendNIRRecogRequest', 'GetEnvironmentQulity', 'GetVersionId', 'InitOcx', 'CloseVeinDev', 'OpenVeinDev',
    'SendVeinModelRequest', 'DeleteVeinModel', 'DeleteFaceModel', 'GetAAC100', 'GetPicture', 'HasVeinModel',
    'HasFaceModel', 'SetClickButtonValue', 'SendVeinRecogRequest', 'DeleteOneRecord', 'SaveOneRecord',
    'LoadOneRecord',
  ];
  const EVENTS = [
    'OnFaceModelStart', 'OnFaceModelStateChange', 'OnFaceModelStep', 'OnFaceModelStop', 'OnFaceRecogStop',
    'OnFaceRecogStart', 'OnFaceRecogStep', 'OnFaceRecogStateChange',
  ];
  // The host's limits: a text argument up to the control's largest text, and the message.
  const MAX_TEXT_BYTES = 4 * 1024 * 1024;
  const MAX_MESSAGE_BYTES = 2 * MAX_TEXT_BYTES + 64 * 1024;
  // Close codes of the host's refusals: another page is connected; the previous page is
  // still being closed.
  const BUSY = 4001;
  const STOPPING = 4002;

  // Where this script came from, while it runs for the first time.
  const scriptUrl = document.currentScript && document.currentScript.src ? new URL(document.currentScript.src) : null;
  const hostOfScript = scriptUrl ? scriptUrl.host : global.location.host;
  // The one-time start token has done its work once the page is here.
  if (hostOfScript === global.location.host && global.history && global.history.replaceState) {
    const here = new URL(global.location.href);
    if (here.searchParams.has('token')) {
      here.searchParams.delete('token');
      global.history.replaceState(global.history.state, '', here.pathname + here.search + here.hash);
    }
  }

  class SentrovaError extends Error {
    constructor(message, code, argument) {
      super(message);
      this.name = 'SentrovaError';
      this.code = code;
      this.argument = argument === undefined ? -1 : argument;
    }
  }

  const encoder = new TextEncoder();

  function encodeArgument(v) {
    if (typeof v === 'number') {
      if (Number.isInteger(v) && v >= -2147483648 && v <= 2147483647) return ['I4', v];
      if (Number.isFinite(v)) return ['R4', v];
      return ['R4', Number.isNaN(v) ? 'NaN' : v > 0 ? 'Infinity' : '-Infinity'];
    }
    if (typeof v === 'string') return ['BSTR', v];
    return ['EMPTY'];
  }

  function hex(code) {
    return '0x' + (code >>> 0).toString(16).toUpperCase().padStart(8, '0');
  }

  function socketUrl(options) {
    if (options.url) return options.url;
    const host = options.host ? options.host : options.port ? '127.0.0.1:' + options.port : hostOfScript;
    return 'ws://' + host + '/control';
  }

  function openSocket(url) {
    return new Promise(function (resolve, reject) {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      let settled = false;
      ws.onmessage = function (m) {
        if (settled || typeof m.data !== 'string') return;
        let msg;
        try {
          msg = JSON.parse(m.data);
        } catch (e) {
          return;
        }
        if (msg.ready) {
          settled = true;
          resolve({ ws: ws, ready: msg.ready });
        }
      };
      ws.onclose = function (e) {
        if (settled) return;
        settled = true;
        const why = e.reason || (e.code === 1006
          ? 'no connection to the host at ' + url.replace(/^ws:\/\//, '').replace(/\/control$/, '') +
            ' (it does not run there, or the browser blocked the page from reaching this computer: see its ' +
            'local network access settings)'
          : 'closed');
        reject(new SentrovaError('Sentrova: ' + why, e.code));
      };
    });
  }

  // Connects, retrying while the host is still closing the previous page (or, for a
  // moment, while a page that is reloading has not yet left).
  async function connect(options) {
    const url = socketUrl(options);
    const start = Date.now();
    const busyMs = options.busyRetryMs !== undefined ? options.busyRetryMs : 1500;
    const stoppingMs = options.stoppingRetryMs !== undefined ? options.stoppingRetryMs : 30000;
    for (;;) {
      try {
        return await openSocket(url);
      } catch (e) {
        const waited = Date.now() - start;
        const again = (e.code === BUSY && waited < busyMs) || (e.code === STOPPING && waited < stoppingMs);
        if (!again) throw e;
        await new Promise(function (r) { setTimeout(r, 200); });
      }
    }
  }

  function makeArea(container, width, height) {
    const area = document.createElement('div');
    area.className = 'sentrova-control';
    area.style.width = width + 'px';
    area.style.height = height + 'px';
    const canvas = document.createElement('canvas');
    canvas.className = 'sentrova-video';
    canvas.width = width;
    canvas.height = height;
    area.appendChild(canvas);
    if (container) container.appendChild(area);
    const g = canvas.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, width, height);
    return { area: area, canvas: canvas, g: g };
  }

  async function create(container, options) {
    options = options || {};
    const session = await connect(options);
    const ws = session.ws;
    const view = makeArea(container, session.ready.window.width, session.ready.window.height);
    const pending = new Map();
    const handlers = new Map();
    const methodOf = new Map(METHODS.map(function (m) { return [m.toLowerCase(), m]; }));
    const eventOf = new Map(EVENTS.map(function (e) { return [e.toLowerCase(), e]; }));
    let nextId = 1;
    let drawing = false;
    let waitingFrame = null;
    // Frames are drawn only from a successful OpenVISCameraDev(0, ...) until CloseVISCameraDev;
    // then, and when the connection ends, the area is cleared to black, so that no face stays
    // on the screen (nor reaches the next page, which the host gives the video window's last
    // picture). A picture still being decoded when the area is cleared is dropped.
    let previewOn = false;
    let previewEpoch = 0;

    const state = {
      element: view.area,
      canvas: view.canvas,
      connected: true,
      framesShown: 0,
      onclose: null,        // function (reason), when the connection ends
      onprotocolerror: null, // function (message), a reply the host could not match
      close: function () { ws.close(1000, 'the page closed the control'); },
    };

    function call(name, args) {
      return new Promise(function (resolve, reject) {
        if (!state.connected) {
          reject(new SentrovaError('Sentrova: the control is not connected', 'closed'));
          return;
        }
        for (const a of args) {
          // A character takes one to three bytes in UTF-8: count them only when it matters.
          if (typeof a === 'string' && (a.length > MAX_TEXT_BYTES ||
              (a.length * 3 > MAX_TEXT_BYTES && encoder.encode(a).length > MAX_TEXT_BYTES))) {
            reject(new SentrovaError('Sentrova: a text argument is longer than 4 MiB', 'too-large'));
            return;
          }
        }
        const id = nextId++;
        const text = JSON.stringify({ id: id, call: name, args: args.map(encodeArgument) });
        if (text.length > MAX_MESSAGE_BYTES ||
            (text.length * 3 > MAX_MESSAGE_BYTES && encoder.encode(text).length > MAX_MESSAGE_BYTES)) {
          reject(new SentrovaError('Sentrova: the call is longer than the host takes', 'too-large'));
          return;
        }
        const done = function (r) {
          afterCall(name, args, r);
          resolve(r);
        };
        pending.set(id, { resolve: done, reject: reject, name: name });
        ws.send(text);
      });
    }

    function clearPreview() {
      previewOn = false;
      previewEpoch++;
      waitingFrame = null;
      view.g.fillStyle = '#000';
      view.g.fillRect(0, 0, view.canvas.width, view.canvas.height);
    }

    function afterCall(name, args, result) {
      if (name === 'OpenVISCameraDev' && args[0] === 0 && result === 0) previewOn = true;
      else if (name === 'CloseVISCameraDev' && result === 0) clearPreview();
    }

    function showFrame(data) {
      if (!previewOn || data.byteLength < 12) return;
      const h = new Uint8Array(data, 0, 4);
      if (h[0] !== 0x53 || h[1] !== 0x56 || h[2] !== 0x46 || h[3] !== 0x31) return;  // "SVF1"
      if (drawing) {
        waitingFrame = data;  // only the newest waits
        return;
      }
      drawing = true;
      const epoch = previewEpoch;
      createImageBitmap(new Blob([new Uint8Array(data, 12)], { type: 'image/jpeg' }))
        .then(function (bitmap) {
          if (epoch === previewEpoch) {
            view.g.drawImage(bitmap, 0, 0, view.canvas.width, view.canvas.height);
            state.framesShown++;
          }
          bitmap.close();
        })
        .catch(function () {})
        .then(function () {
          drawing = false;
          if (waitingFrame) {
            const next = waitingFrame;
            waitingFrame = null;
            showFrame(next);
          }
        });
    }

    function deliver(fn, self, args) {
      // A handler's own fault stays in the page, as with any event handler.
      try {
        fn.apply(self, args);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }

    ws.onmessage = function (m) {
      if (typeof m.data !== 'string') {
        showFrame(m.data);
        return;
      }
      let msg;
      try {
        msg = JSON.parse(m.data);
      } catch (e) {
        return;
      }
      if (msg.id !== undefined && msg.id !== null && pending.has(msg.id)) {
        const p = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) {
          const e = msg.error;
          if (typeof e.code === 'number') {
            p.reject(new SentrovaError('Sentrova: ' + p.name + ' failed with ' + hex(e.code) +
              (e.argument >= 0 ? ' (argument ' + e.argument + ')' : ''), e.code >>> 0, e.argument));
          } else {
            p.reject(new SentrovaError('Sentrova: ' + (e.message || 'the host could not read the call'), e.code));
          }
        } else {
          p.resolve(msg.result === null ? undefined : msg.result);
        }
      } else if (msg.event !== undefined) {
        const fn = handlers.get(msg.event);
        if (typeof fn === 'function') deliver(fn, control, [msg.param]);
      } else if (msg.callback) {
        const fn = global.callbackfunction;
        if (typeof fn === 'function') deliver(fn, global, [msg.callback.code, msg.callback.json]);
      } else if (msg.about !== undefined) {
        global.alert(msg.about);
      } else if (msg.error && typeof state.onprotocolerror === 'function') {
        deliver(state.onprotocolerror, control, [msg.error.message]);
      }
    };

    ws.onclose = function (e) {
      state.connected = false;
      clearPreview();
      const reason = e.reason || 'the connection to the host ended';
      for (const p of pending.values()) p.reject(new SentrovaError('Sentrova: ' + reason, 'closed'));
      pending.clear();
      if (typeof state.onclose === 'function') deliver(state.onclose, control, [reason]);
    };

    const control = new Proxy(state, {
      get: function (target, prop) {
        if (typeof prop === 'string') {
          const lower = prop.toLowerCase();
          const m = methodOf.get(lower);
          if (m) return function () { return call(m, Array.prototype.slice.call(arguments)); };
          const e = eventOf.get(lower);
          if (e) return handlers.has(e) ? handlers.get(e) : null;
        }
        return Reflect.get(target, prop);
      },
      set: function (target, prop, value) {
        if (typeof prop === 'string') {
          const e = eventOf.get(prop.toLowerCase());
          if (e) {
            if (typeof value === 'function') handlers.set(e, value);
            else handlers.delete(e);
            return true;
          }
          if (methodOf.has(prop.toLowerCase())) return false;
        }
        return Reflect.set(target, prop, value);
      },
      has: function (target, prop) {
        if (typeof prop === 'string' && (methodOf.has(prop.toLowerCase()) || eventOf.has(prop.toLowerCase())))
          return true;
        return Reflect.has(target, prop);
      },
    });
    return control;
  }

  global.Sentrova = { create: create, METHODS: METHODS.slice(), EVENTS: EVENTS.slice(), SentrovaError: SentrovaError };
})(window);

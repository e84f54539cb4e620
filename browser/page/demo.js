// The demo page: what a real integration does with the control. It opens the camera in
// the control's own video window (the preview with its guide box), enrols a face and keeps
// the returned "VIS" text, verifies against it, enrols four fingers and verifies one on
// the reader, answering the reader's questions with SetClickButtonValue, and lists every
// message as it arrives. window.demo holds the state for anyone who wants to look (the
// browser test does).
'use strict';

const demo = {
  control: null,
  messages: [],     // {route, name, code, family, kind, id, desc, data}
  faceTemplates: '',
  veinModel: '',
  enrolling: '',    // 'face' or 'vein': whose enrolment messages arrive
  prompt: null,     // the reader's open question, {id, desc}
};
window.demo = demo;

const $ = (id) => document.getElementById(id);
const KINDS = ['start', 'state change', 'step', 'stop'];
const MODEL_EVENTS = ['OnFaceModelStart', 'OnFaceModelStateChange', 'OnFaceModelStep', 'OnFaceModelStop'];
const RECOG_EVENTS = ['OnFaceRecogStart', 'OnFaceRecogStateChange', 'OnFaceRecogStep', 'OnFaceRecogStop'];

function setStatus(text, isError) {
  $('status').textContent = text;
  $('status').className = isError ? 'error' : '';
}

// A readable line for a message text: its result code and text, and the size of
// whatever else it carries (templates, pictures).
function summary(data) {
  if (!data || typeof data !== 'object') return '';
  const parts = [];
  for (const key of Object.keys(data)) {
    if (key === 'RETURNID' || key === 'RETURNDESC') continue;
    const v = data[key];
    const s = typeof v === 'string' ? v : JSON.stringify(v);
    parts.push(key + ': ' + (s.length > 60 ? s.slice(0, 24) + '... (' + s.length + ' characters)' : JSON.stringify(v)));
  }
  return parts.join(', ');
}

function logLine(cls, text) {
  const li = document.createElement('li');
  li.className = cls;
  li.textContent = new Date().toLocaleTimeString() + '  ' + text;
  $('log').appendChild(li);
  li.scrollIntoView({ block: 'nearest' });
}

// Every message of the control, from an event or from callbackfunction.
function onMessage(route, name, code, json) {
  const family = code >= 10 ? 'recog' : 'model';
  const kind = code % 10;
  let data = null;
  try {
    data = JSON.parse(json);
  } catch (e) {
    data = null;
  }
  const id = data ? data.RETURNID : undefined;
  const desc = data ? data.RETURNDESC : undefined;
  demo.messages.push({ route, name, code, family, kind, id, desc, data });
  const li = document.createElement('li');
  const head = document.createElement('span');
  head.className = 'route';
  head.textContent = route === 'event' ? name + '(param)' : 'callbackfunction(' + code + ', json)';
  li.appendChild(head);
  li.appendChild(document.createTextNode('  ' + KINDS[kind] + ': RETURNID ' + id + ' "' + desc + '"  ' + summary(data)));
  if (kind === 3 && id !== 0) li.className = 'fail';
  li.insertBefore(document.createTextNode(new Date().toLocaleTimeString() + '  '), head);
  $('log').appendChild(li);
  li.scrollIntoView({ block: 'nearest' });

  // The reader's questions (40: this finger?, 41: once more) wait for an answer.
  if (kind === 1 && (id === 40 || id === 41)) {
    demo.prompt = { id, desc };
    $('prompt').textContent = desc;
    $('prompt').className = 'asking';
  } else if (kind === 2 || kind === 3) {
    demo.prompt = null;
    $('prompt').textContent = 'No question from the reader.';
    $('prompt').className = 'idle';
  }
  if (kind === 3 && id === 0 && data) {
    if (family === 'model' && demo.enrolling === 'face' && typeof data.VIS === 'string') {
      demo.faceTemplates = data.VIS;
      $('faceKept').textContent = data.VIS.length + ' characters';
    } else if (family === 'model' && demo.enrolling === 'vein' && typeof data.RETURNVALUE === 'string') {
      // The page keeps the finger templates; the pictures are not needed to verify.
      try {
        const model = JSON.parse(data.RETURNVALUE);
        demo.veinModel = JSON.stringify({ feature: model.feature });
        $('veinKept').textContent = demo.veinModel.length + ' characters';
      } catch (e) {
        demo.veinModel = '';
      }
    }
  }
}

// The page's global script function: the control calls it while it shows the video (or
// the reader) in its own window.
window.callbackfunction = function (code, json) {
  onMessage('callback', 'callbackfunction', code, json);
};

// A method call, logged with its result.
async function call(name, ...args) {
  const shown = args.map((a) => (typeof a === 'string' && a.length > 40 ? '"' + a.slice(0, 16) + '..."' : JSON.stringify(a)));
  try {
    const r = await demo.control[name](...args);
    logLine('call', name + '(' + shown.join(', ') + ') = ' + JSON.stringify(r === undefined ? null : r));
    return r;
  } catch (e) {
    logLine('fail', name + '(' + shown.join(', ') + ') failed: ' + e.message);
    throw e;
  }
}

const actions = {
  async openCamera() {
    await call('SetIfDrawRect', 1);
    return call('OpenVISCameraDev', 0, 0);
  },
  async enrolFace() {
    demo.enrolling = 'face';
    return call('SendModelRequest', 60, 3, 0.82, 1);
  },
  async verifyFace() {
    if (!demo.faceTemplates) {
      logLine('fail', 'Enrol a face first: there are no templates to verify against.');
      return -1;
    }
    return call('SendVISRecogRequest', 30, 3, 0.82, 0.82, 0, demo.faceTemplates);
  },
  closeCamera: () => call('CloseVISCameraDev'),
  openReader: () => call('OpenVeinDev', 1, 0),
  async enrolFinger() {
    demo.enrolling = 'vein';
    return call('SendVeinModelRequest', 60, 4, 'user', '0001');
  },
  async verifyFinger() {
    if (!demo.veinModel) {
      logLine('fail', 'Enrol the fingers first: there is no finger model to verify against.');
      return -1;
    }
    return call('SendVeinRecogRequest', 60, 'user', '0001', demo.veinModel);
  },
  closeReader: () => call('CloseVeinDev'),
  answerYes: () => call('SetClickButtonValue', 0),
  answerNo: () => call('SetClickButtonValue', 1),
};
demo.actions = actions;

async function start() {
  for (const [id, fn] of Object.entries(actions)) {
    $(id).addEventListener('click', () => fn().catch(() => {}));
  }
  $('clearLog').addEventListener('click', () => { $('log').textContent = ''; });
  try {
    const control = await Sentrova.create($('control'));
    demo.control = control;
    for (let k = 0; k < 4; ++k) {
      control[MODEL_EVENTS[k]] = (param) => onMessage('event', MODEL_EVENTS[k], k, param);
      control[RECOG_EVENTS[k]] = (param) => onMessage('event', RECOG_EVENTS[k], 10 + k, param);
    }
    control.onclose = (reason) => setStatus('The control is gone: ' + reason + '. Reload the page to connect again.', true);
    control.onprotocolerror = (message) => logLine('fail', 'The host could not read a call: ' + message);
    const version = await control.GetVersionId();
    setStatus('Connected to the control, version ' + version + '.');
    demo.ready = true;
  } catch (e) {
    setStatus('No control: ' + e.message, true);
    demo.failed = e.message;
  }
}

start();

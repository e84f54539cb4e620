// The demo page: what a real integration does with the control. It opens the camera in
// the control's own video window (the preview with its guide box), enrols a face and keeps
// the returned "VIS" text, verifies against it, enrols four fingers and verifies one on
// the reader, answering the reader's questions with SetClickButtonValue, and lists every
// message as it arrives. The person in front of the camera or the reader reads what to do
// now in the hint boxes, every system text with its English meaning beside it (from
// texts.js), and each result in plain words. window.demo holds the state for anyone who
// wants to look (the browser tests do).
'use strict';

const demo = {
  control: null,
  messages: [],     // {route, name, code, family, kind, id, desc, data}
  faceTemplates: '',
  veinModel: '',
  enrolling: '',    // 'face' or 'vein': whose enrolment messages arrive
  prompt: null,     // the reader's open question, {id, desc}
  level: { model: 1, recog: 0 },  // the liveness level the page asks for in a face enrolment, verification
  subject: { model: '', recog: '' },  // 'face' or 'vein': whose request of each family runs
  lines: 0,         // lines in the message list
};
window.demo = demo;

const $ = (id) => document.getElementById(id);
const KINDS = ['start', 'state change', 'step', 'stop'];
const MODEL_EVENTS = ['OnFaceModelStart', 'OnFaceModelStateChange', 'OnFaceModelStep', 'OnFaceModelStop'];
const RECOG_EVENTS = ['OnFaceRecogStart', 'OnFaceRecogStateChange', 'OnFaceRecogStep', 'OnFaceRecogStop'];
// The start texts tell a face request from a finger-vein one.
const VEIN_STARTS = ['开始指静脉建模', '开始指静脉认证'];
// Face states of an undecided liveness test: it waits for a blink (19 and 20 also ask the
// person to move).
const BLINK_STATES = { 16: '', 19: 'Move back a little, keeping your face inside the box.',
  20: 'Come a little closer, keeping your face inside the box.' };

// What the results of the methods the page calls mean.
const CALL_RESULTS = {
  OpenVISCameraDev: { 0: 'the camera is open', '-1': 'no visible-light camera is there',
    5: 'no camera object could be made', 6: 'the camera refused its settings', 7: 'the camera did not open' },
  CloseVISCameraDev: { 0: 'the camera is closed', 1: 'the camera did not close' },
  SendModelRequest: { 0: 'the face enrolment started',
    1: 'refused: an enrolment is running, or the face engine is not ready', '-1': 'refused: the camera is not open' },
  SendVISRecogRequest: { 0: 'the face verification started',
    1: 'refused: a verification is running, or the templates were refused', '-1': 'refused: the camera is not open' },
  OpenVeinDev: { 0: 'the reader is open', '-1': 'no reader is there, or it did not open' },
  CloseVeinDev: { 0: 'the reader is closed' },
  SendVeinModelRequest: { 0: 'the finger enrolment started',
    1: 'refused: an enrolment is running, or the request was refused', '-1': 'refused: the reader is not open' },
  SendVeinRecogRequest: { 0: 'the finger verification started',
    1: 'refused: a verification is running, or the model has no templates', '-1': 'refused: the reader is not open' },
};

function setStatus(text, isError) {
  $('status').textContent = text;
  $('status').className = isError ? 'error' : '';
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A system text with its English meaning beside it.
function systemText(desc) {
  const span = el('span', 'said');
  span.appendChild(el('span', 'zh', '"' + desc + '"'));
  const en = SentrovaTexts.english(desc);
  if (en) span.appendChild(el('span', 'en', ' (' + en + ')'));
  return span;
}

// A hint box: a headline in English, and the system's own text with its meaning.
function setHint(box, cls, headline, desc, more) {
  box.className = 'hint ' + cls;
  box.textContent = '';
  box.appendChild(el('p', 'headline', headline));
  if (more) box.appendChild(el('p', 'more', more));
  if (desc) {
    const p = el('p', 'system');
    p.appendChild(systemText(desc));
    box.appendChild(p);
  }
}

// A readable line for a message text: the size of whatever it carries besides its result
// code and text (templates, pictures).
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

// A new line of the message list, numbered; its text part is returned to be filled.
function addLine(cls) {
  const li = el('li', cls);
  li.appendChild(el('span', 'n', String(++demo.lines) + '.'));
  const text = el('span', 'text');
  text.appendChild(document.createTextNode(new Date().toLocaleTimeString() + '  '));
  li.appendChild(text);
  $('log').appendChild(li);
  li.scrollIntoView({ block: 'nearest' });
  return { li, text };
}

function logLine(cls, message) {
  addLine(cls).text.appendChild(document.createTextNode(message));
}

// The same state change as the last line's, arriving again, counts on that line.
function sameState(li, m, json) {
  return li && m.kind === 1 && li.stateKey === m.route + ' ' + m.code + ' ' + json;
}

function logMessage(m, json) {
  const last = $('log').lastElementChild;
  if (sameState(last, m, json)) {
    last.repeats++;
    last.querySelector('.count').textContent = ' \u00d7' + last.repeats;
    return;
  }
  const { li, text } = addLine(m.kind === 3 && m.id !== 0 ? 'fail' : '');
  const route = m.route === 'event' ? m.name + '(param)' : 'callbackfunction(' + m.code + ', json)';
  text.appendChild(el('span', 'route', route));
  text.appendChild(document.createTextNode('  ' + KINDS[m.kind] + ': RETURNID ' + m.id + ' '));
  text.appendChild(systemText(m.desc));
  text.appendChild(el('span', 'count'));
  const rest = summary(m.data);
  if (rest) text.appendChild(document.createTextNode('  ' + rest));
  if (m.kind === 1) {
    li.stateKey = m.route + ' ' + m.code + ' ' + json;
    li.repeats = 1;
  }
}

function liveness(data, level) {
  if (!data || level === 0) return '';
  if (data.live === 0) return ' The person was found live.';
  if (data.live === 1) return ' But the person was not found live (or a template did not match the live face).';
  if (data.live === 2) return ' But the time ran out before the liveness test decided.';
  return '';
}

// A workflow's result in plain words: [sentence, good].
function resultWords(subject, family, id, data, desc) {
  const en = SentrovaTexts.english(desc);
  if (id === -3) return ['Stopped before a result (the ' + (subject === 'vein' ? 'reader' : 'camera') +
    ' was closed or the page let go of the control).', false];
  if (subject === 'face') {
    if (family === 'model' && id === 0) {
      let num = 0;
      try { num = JSON.parse(data.VIS).num; } catch (e) { num = 0; }
      return ['Face enrolled: ' + num + ' templates kept.' + liveness(data), data.live === 0];
    }
    if (family === 'recog' && (id === 0 || id === 1)) {
      const score = data && data.RETURNVALUE ? ' (score ' + data.RETURNVALUE + ')' : '';
      return [id === 0 ? 'Face verified: this is the enrolled person' + score + '.' + liveness(data, demo.level.recog)
        : 'Face not verified: this is not the enrolled person' + score + '.',
      id === 0 && (demo.level.recog === 0 || data.live === 0)];
    }
    if (id === -1) return ['Timed out: the templates were not complete within the time allowed.', false];
    if (id === -2) return ['Stopped: the camera was closed.', false];
  } else {
    if (family === 'model' && id === 0) return ['Fingers enrolled: the finger model is kept.', true];
    if (family === 'recog' && id === 0) return ['Finger verified: it matches the enrolled finger.', true];
    if (id === 1) return ['Finger not verified: it does not match the enrolled finger, or the capture failed.', false];
    if (id === -1) return [family === 'model' ? 'Nothing enrolled: every finger was declined.'
      : 'Stopped: the question was declined.', false];
    if (id === -13) return ['Stopped: the reader\'s connection failed.', false];
    if (id === -100) return ['Stopped: a question of the reader was not answered within 60 seconds.', false];
  }
  return ['Ended with RETURNID ' + id + (en ? ': ' + en : '') + '.', false];
}

function showFaceState(m) {
  const box = $('faceHint');
  if (m.kind === 0) {
    setHint(box, 'acting', 'Look at the camera and keep your face inside the box.', m.desc);
  } else if (m.kind === 1 && Object.prototype.hasOwnProperty.call(BLINK_STATES, m.id)) {
    setHint(box, 'acting blink', 'Please blink.', m.desc, BLINK_STATES[m.id] ||
      'The liveness test is waiting for a blink: look at the camera and blink once or twice.');
  } else if (m.kind === 1) {
    const en = SentrovaTexts.english(m.desc);
    setHint(box, 'acting', en ? en.charAt(0).toUpperCase() + en.slice(1) + '.' : 'Look at the camera.', m.desc);
  } else if (m.kind === 3) {
    setHint(box, 'idle', 'No face request is running.');
  }
}

function showResult(subject, m) {
  const [words, good] = resultWords(subject, m.family, m.id, m.data, m.desc);
  const p = $(subject === 'vein' ? 'veinResult' : 'faceResult');
  p.textContent = words;
  p.className = 'result ' + (good ? 'good' : 'bad');
  m.result = words;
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
  const m = { route, name, code, family, kind, id, desc, data };
  demo.messages.push(m);
  logMessage(m, json);

  if (kind === 0) demo.subject[family] = VEIN_STARTS.includes(desc) ? 'vein' : 'face';
  const subject = demo.subject[family];
  if (subject === 'face') showFaceState(m);
  if (kind === 3) showResult(subject, m);

  // The reader's questions (40: this finger?, 41: once more) wait for an answer.
  if (kind === 1 && (id === 40 || id === 41)) {
    demo.prompt = { id, desc };
    setHint($('prompt'), 'asking', id === 40 ? 'Answer the reader: go on with this finger?'
      : 'Place the same finger once more.', desc);
  } else if (subject === 'vein' && kind === 1) {
    setHint($('prompt'), 'acting', 'The reader says:', desc);
  } else if (kind === 2 || kind === 3) {
    demo.prompt = null;
    setHint($('prompt'), 'idle', 'No question from the reader.');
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

// A method call, logged with its result and what the result means.
async function call(name, ...args) {
  const shown = args.map((a) => (typeof a === 'string' && a.length > 40 ? '"' + a.slice(0, 16) + '..."' : JSON.stringify(a)));
  try {
    const r = await demo.control[name](...args);
    const meaning = CALL_RESULTS[name] && CALL_RESULTS[name][r];
    logLine('call', name + '(' + shown.join(', ') + ') = ' + JSON.stringify(r === undefined ? null : r) +
      (meaning ? ': ' + meaning : ''));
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
    return call('SendModelRequest', 60, 3, 0.82, demo.level.model);
  },
  async verifyFace() {
    if (!demo.faceTemplates) {
      logLine('fail', 'Enrol a face first: there are no templates to verify against.');
      return -1;
    }
    return call('SendVISRecogRequest', 30, 3, 0.82, 0.82, demo.level.recog, demo.faceTemplates);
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
  $('clearLog').addEventListener('click', () => {
    $('log').textContent = '';
    demo.lines = 0;
  });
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

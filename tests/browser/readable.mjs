// What the person in front of the demo page reads, in Debian's Chromium, headless: the
// reader's prompt renders in real glyphs (not the boxes of a missing font) with its English
// meaning; the face hint asks for a blink while the liveness test waits for one; repeated
// identical state lines collapse into one line with a count; results are stated in plain
// words; the message list's numbers show whole past 100; the preview is cleared when the
// camera closes and stays black for the next page; with lClient 1 no preview reaches the
// page and the messages come as events.
//
//   node readable.mjs --host <sentrova-browser-host> --frames <folder> --work <folder>
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, or the driver is not installed).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const SKIP = 77;
const LONG = 120000;  // every wait ends on an event; this only bounds a hang

function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error('missing ' + name);
  return process.argv[i + 1];
}

function chromiumPath() {
  const named = process.env.SENTROVA_CHROMIUM;
  if (named) return fs.existsSync(named) ? named : null;
  const dirs = (process.env.PATH || '').split(':');
  const found = dirs.flatMap((d) => ['chromium', 'chromium-browser'].map((n) => path.join(d, n)));
  const runnable = (p) => {
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return true;
    } catch (e) {
      return false;
    }
  };
  return found.find(runnable) || null;
}

let failures = 0;
function check(cond, what) {
  if (!cond) failures++;
  console.log((cond ? 'ok   ' : 'FAIL ') + what);
}

// The page's own message texts, as the control sends them.
const msg = (id, desc, more = {}) => JSON.stringify({ RETURNID: id, RETURNVALUE: '', RETURNDESC: desc, ...more });
const FACE_START = msg(0, '开始建模');
const VEIN_START = msg(0, '开始指静脉建模');
const VEIN_RECOG_START = msg(0, '开始指静脉认证');
const LIVE = msg(16, '正在进行活体检测');
const BACK = msg(19, '请靠后一点，保持人脸图像在指示框内');
const NOFACE = msg(1, '未检测到人脸信息');
const STEP = msg(0, '成功获取新的模板', { VIS: JSON.stringify({ num: 1 }) });

// Message sequences given to the page's callbackfunction, and what the page then shows: the
// face hint's headline, a result, and the message lines (the collapsed ones with their count).
const CASES = [
  { what: 'the liveness test waits: the page asks for a blink, 5 equal states are one line',
    feed: [[0, FACE_START], ...Array(5).fill([1, LIVE])],
    hint: 'Please blink.', hintHas: ['正在进行活体检测', 'liveness test in progress'], lines: ['', ' \u00d75'],
    shot: 'blink.png' },
  { what: 'too near while undecided: blink, and move back',
    feed: [[0, FACE_START], [1, BACK], [1, BACK]],
    hint: 'Please blink.', hintHas: ['Move back a little'], lines: ['', ' \u00d72'] },
  { what: 'another state: its meaning is the hint; only consecutive equal states collapse',
    feed: [[0, FACE_START], [1, LIVE], [2, STEP], [1, LIVE], [1, NOFACE]],
    hint: 'No face detected.', hintHas: ['未检测到人脸信息'], lines: ['', '', '', '', ''] },
  { what: 'a face enrolment in plain words',
    feed: [[0, FACE_START], [3, msg(0, '成功获取新的模板', { VIS: JSON.stringify({ num: 3 }), live: 0 })]],
    hint: 'No face request is running.',
    result: ['faceResult', 'Face enrolled: 3 templates kept. The person was found live.'] },
  { what: 'a face enrolment not found live',
    feed: [[0, FACE_START], [3, msg(0, '成功获取新的模板', { VIS: JSON.stringify({ num: 3 }), live: 1 })]],
    result: ['faceResult', 'Face enrolled: 3 templates kept. ' +
      'But the person was not found live (or a template did not match the live face).'] },
  { what: 'a refused face verification',
    feed: [[10, msg(0, '开始认证')], [13, JSON.stringify({ RETURNDESC: '认证失败', RETURNID: 1, RETURNVALUE: '0.5042' })]],
    result: ['faceResult', 'Face not verified: this is not the enrolled person (score 0.5042).'] },
  { what: 'a face enrolment that timed out',
    feed: [[0, FACE_START], [3, msg(-1, '超时')]],
    result: ['faceResult', 'Timed out: the templates were not complete within the time allowed.'] },
  { what: 'a finger enrolment with every finger declined',
    feed: [[0, VEIN_START], [1, msg(30, '您已取消当次手指采集')], [3, msg(-1, '终止建模')]],
    result: ['veinResult', 'Nothing enrolled: every finger was declined.'] },
  { what: 'a finger verification whose question was not answered',
    feed: [[10, VEIN_RECOG_START], [11, msg(40, '请放入手指，是否继续？')], [13, msg(-100, '确认超时')]],
    result: ['veinResult', 'Stopped: a question of the reader was not answered within 60 seconds.'] },
];

// The page's message lines: their number, count and whether the English meaning is shown.
function pageLines(page) {
  return page.evaluate(() => [...document.querySelectorAll('#log li')].map((li) => {
    const n = li.querySelector('.n');
    const box = n.getBoundingClientRect();
    const list = document.getElementById('log').getBoundingClientRect();
    return { n: n.textContent,
      whole: n.scrollWidth <= n.clientWidth && box.left >= list.left && box.right <= list.right,
      count: li.querySelector('.count') ? li.querySelector('.count').textContent : null,
      zh: li.querySelector('.zh') ? li.querySelector('.zh').textContent : null,
      en: li.querySelector('.en') ? li.querySelector('.en').textContent : null };
  }));
}

// Does the element's text render in glyphs? Each character is drawn in the element's own
// font and compared with the drawing of a code point no font has (the missing-glyph box):
// every character must differ from it, and different characters from each other.
function glyphCheck(page, selector) {
  return page.evaluate((selector) => {
    const e = document.querySelector(selector);
    const font = getComputedStyle(e).font;
    const c = document.createElement('canvas');
    c.width = c.height = 64;
    const g = c.getContext('2d', { willReadFrequently: true });
    const draw = (ch) => {
      g.fillStyle = '#fff';
      g.fillRect(0, 0, 64, 64);
      g.fillStyle = '#000';
      g.font = font;
      g.textBaseline = 'top';
      g.fillText(ch, 4, 4);
      return g.getImageData(0, 0, 64, 64).data.join(',');
    };
    const box = draw('\u{10FFFD}');
    const chars = [...new Set([...e.textContent].filter((ch) => ch.codePointAt(0) > 0x2E80))];
    const drawn = chars.map(draw);
    return { font, chars: chars.length, boxes: chars.filter((ch, i) => drawn[i] === box),
      alike: drawn.length - new Set(drawn).size };
  }, selector);
}

function isBlack(page) {
  return page.evaluate(() => {
    const c = window.demo.control.canvas;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 8 || d[i + 1] > 8 || d[i + 2] > 8) return false;
    return true;
  });
}

async function waitStop(page, from, family) {
  await page.waitForFunction(([from, family]) => window.demo.messages.slice(from).some((m) => m.family === family &&
    m.kind === 3), [from, family], { timeout: LONG, polling: 50 });
  return page.evaluate(([from, family]) => window.demo.messages.slice(from).find((m) => m.family === family &&
    m.kind === 3), [from, family]);
}

async function openDemo(context, address) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  // The preview frames the page's connection received, and the first of them.
  page.framesIn = 0;
  page.firstFrame = new Promise((resolve) => page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    if (typeof f.payload === 'string') return;
    page.framesIn++;
    resolve();
  })));
  await page.goto(address);
  await page.waitForFunction(() => window.demo && (window.demo.ready || window.demo.failed), null, { timeout: LONG });
  return page;
}

async function main() {
  const hostBin = option('--host');
  const frames = option('--frames');
  const work = option('--work');
  const chromium = chromiumPath();
  if (!chromium) {
    console.log('SKIP: no Chromium found (install the Debian package chromium, as scripts/setup.sh does)');
    return SKIP;
  }
  let driver;
  try {
    driver = (await import('playwright-core')).chromium;
  } catch (e) {
    console.log('SKIP: the test driver is not installed (run npm ci in tests/browser, as scripts/setup.sh does)');
    return SKIP;
  }
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(work, 'state'), { recursive: true });
  const cameras = path.join(work, 'cameras.json');
  fs.writeFileSync(cameras, JSON.stringify({ cameras: [{ friendlyName: 'Virtual front camera', vid: '0c45',
    pid: '64ab', frames: path.resolve(frames), pacing: 'realtime', loop: true, extensionUnit: 'visible' }] }));
  const env = { ...process.env, SENTROVA_VIRTUAL_CAMERAS: cameras, SENTROVA_V4L2_CAMERAS: '0',
    SENTROVA_VEIN_BACKEND: 'sim', SENTROVA_VEIN_SYNTH_FINGER: '42009', SENTROVA_STATE_DIR: path.join(work, 'state') };
  delete env.SENTROVA_BROWSER_ORIGINS;

  const host = spawn(hostBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  host.stderr.pipe(fs.createWriteStream(path.join(work, 'host.log')));
  const exited = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the host printed no address')), LONG);
    readline.createInterface({ input: host.stdout }).on('line', (line) => {
      try {
        const v = JSON.parse(line);
        if (v.listening) {
          clearTimeout(timer);
          resolve(v.listening);
        }
      } catch (e) { /* not a line of the protocol */ }
    });
  });

  const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await driver.launch({ executablePath: chromium, headless: false, args });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    let page = await openDemo(context, address);
    check(await page.evaluate(() => window.demo.ready === true), 'the demo page connects');

    // ---- What the page shows for given messages ----
    for (const c of CASES) {
      const shown = await page.evaluate((feed) => {
        document.getElementById('clearLog').click();
        for (const [code, json] of feed) window.callbackfunction(code, json);
        return { hint: document.querySelector('#faceHint .headline').textContent,
          hintText: document.getElementById('faceHint').textContent,
          faceResult: document.getElementById('faceResult').textContent,
          veinResult: document.getElementById('veinResult').textContent };
      }, c.feed);
      const lines = await pageLines(page);
      let ok = true;
      if (c.hint) ok = ok && shown.hint === c.hint;
      if (c.hintHas) ok = ok && c.hintHas.every((t) => shown.hintText.includes(t));
      if (c.result) ok = ok && shown[c.result[0]] === c.result[1];
      if (c.lines) ok = ok && JSON.stringify(lines.map((l) => l.count)) === JSON.stringify(c.lines);
      ok = ok && lines.every((l) => l.zh !== null && l.en !== null && l.en.length > 3);
      check(ok, c.what + (ok ? '' : ': ' + JSON.stringify({ shown, lines })));
      if (c.shot) await page.locator('#faceHint').screenshot({ path: path.join(work, c.shot) });
    }

    // ---- The message list's numbers past 100 ----
    const many = await page.evaluate(([a, b]) => {
      document.getElementById('clearLog').click();
      for (let i = 0; i < 120; ++i) window.callbackfunction(1, i % 2 ? a : b);
    }, [LIVE, NOFACE]);
    const lines = await pageLines(page);
    const cut = lines.filter((l, i) => l.n !== (i + 1) + '.' || !l.whole);
    check(many === undefined && lines.length === 120 && cut.length === 0,
      `120 lines are numbered 1 to 120, every number whole (${cut.length} cut: ${JSON.stringify(cut.slice(0, 3))})`);
    await page.locator('#log').screenshot({ path: path.join(work, 'numbers.png') });

    // ---- The reader's prompt: glyphs and its English meaning ----
    await page.evaluate(() => document.getElementById('clearLog').click());
    check(await page.evaluate(() => window.demo.actions.openReader()) === 0, 'OpenVeinDev(1, 0) = 0');
    let from = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.enrolFinger()) === 0, 'SendVeinModelRequest = 0');
    await page.waitForFunction(() => window.demo.prompt !== null, null, { timeout: LONG, polling: 50 });
    const prompt = await page.evaluate(() => ({ zh: document.querySelector('#prompt .zh').textContent,
      en: document.querySelector('#prompt .en').textContent, desc: window.demo.prompt.desc }));
    check(prompt.zh === '"' + prompt.desc + '"' && prompt.en === ' (put in the left middle finger; continue?)',
      `the prompt shows the reader's question ${prompt.zh} with its meaning${prompt.en}`);
    const glyphs = await glyphCheck(page, '#prompt .zh');
    check(glyphs.chars >= 8 && glyphs.boxes.length === 0 && glyphs.alike === 0,
      `the prompt's ${glyphs.chars} characters render as glyphs in ${glyphs.font} ` +
      `(${glyphs.boxes.length} as the missing-glyph box: "${glyphs.boxes.join('')}", ${glyphs.alike} alike)`);
    await page.locator('#prompt').screenshot({ path: path.join(work, 'prompt.png') });
    check(await page.evaluate(() => window.demo.actions.closeReader()) === 0, 'CloseVeinDev = 0');
    const veinStop = await waitStop(page, from, 'model');
    check(veinStop.id === -3 && veinStop.result.startsWith('Stopped before a result (the reader was closed'),
      `closing the reader mid-enrolment: "${veinStop.result}"`);

    // ---- A real face enrolment: equal states collapse, nothing is lost in counting ----
    await page.evaluate(() => document.getElementById('clearLog').click());
    check(await page.evaluate(() => window.demo.actions.openCamera()) === 0, 'OpenVISCameraDev(0, 0) = 0');
    from = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.enrolFace()) === 0, 'SendModelRequest = 0');
    const faceStop = await waitStop(page, from, 'model');
    check(faceStop.id === 0 && /^Face enrolled: 3 templates kept\./.test(faceStop.result),
      `the face enrolment in plain words: "${faceStop.result}"`);
    const real = await page.evaluate((from) => {
      const states = window.demo.messages.slice(from).filter((m) => m.kind === 1).length;
      let counted = 0;
      for (const li of document.querySelectorAll('#log li')) {
        if (li.repeats) counted += li.repeats;
      }
      return { states, counted, lines: document.querySelectorAll('#log li').length,
        messages: window.demo.messages.length - from };
    }, from);
    check(real.counted === real.states, `the collapsed lines count all ${real.states} state changes (${real.counted})`);
    console.log(`note: ${real.messages} messages of the enrolment took ${real.lines} lines`);
    await page.screenshot({ path: path.join(work, 'page.png') });

    // ---- The preview is cleared when the camera closes, also for the next page ----
    check(!(await isBlack(page)) && await page.evaluate(() => window.demo.control.framesShown) > 0,
      'the preview shows the camera while it is open');
    check(await page.evaluate(() => window.demo.actions.closeCamera()) === 0, 'CloseVISCameraDev = 0');
    const shownAtClose = await page.evaluate(() => window.demo.control.framesShown);
    check(await isBlack(page), 'the preview is black once the camera is closed');
    await page.evaluate(() => window.demo.control.GetVersionId());
    check(await isBlack(page) && await page.evaluate(() => window.demo.control.framesShown) === shownAtClose,
      'and stays black: no frame is drawn after the close');
    await page.close();
    page = await openDemo(context, address);
    // The host gives a new page the video window's picture at once: the last one of the camera.
    await page.firstFrame;
    await page.evaluate(() => window.demo.control.GetVersionId());
    check(page.framesIn > 0 && await isBlack(page) && await page.evaluate(() => window.demo.control.framesShown) === 0,
      `the next page does not show the previous person's last picture (${page.framesIn} frames received)`);

    // ---- lClient 1: the video goes to a window of the page, which a browser page has not ----
    from = await page.evaluate(() => window.demo.messages.length);
    const opened = await page.evaluate(async () => {
      window.demo.level.model = 0;
      const r = await window.demo.control.OpenVISCameraDev(1, 0);
      return r === 0 ? window.demo.actions.enrolFace() : r;
    });
    check(opened === 0, 'OpenVISCameraDev(1, 0) = 0 and the enrolment starts');
    const eventStop = await waitStop(page, from, 'model');
    check(eventStop.route === 'event' && eventStop.name === 'OnFaceModelStop' && eventStop.id === 0,
      'with lClient 1 the messages come as events');
    check(await page.evaluate(() => window.demo.control.framesShown) === 0 && await isBlack(page),
      'with lClient 1 no preview reaches the page');
    await page.evaluate(() => window.demo.actions.closeCamera());
    await page.close();
  } finally {
    await browser.close();
    host.kill('SIGINT');
    check(await exited === 0, 'the host ends cleanly on an interrupt');
  }
  console.log(failures === 0 ? 'readable page test passed' : failures + ' checks failed');
  return failures === 0 ? 0 : 1;
}

main().then((code) => process.exit(code), (e) => {
  console.log('FAIL ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});

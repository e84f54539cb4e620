// End-to-end test of the browser host in Debian's Chromium, headless: the demo page enrols
// and verifies a face (virtual camera, messages through callbackfunction) and a finger
// (simulated reader, messages as events); the messages match what the command-line host
// prints for the same requests; foreign origins, connections without the cookie and a
// second page are refused; closing or reloading the page mid-enrolment stops the workflow
// with exactly one stop message and the next page enrols at once; a screenshot of the
// preview shows the camera's picture and the guide box.
//
//   node e2e.mjs --host <sentrova-browser-host> --cli <sentrova-host> --frames <folder> --work <folder>
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, or the driver is not installed).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  answerUntilStop, check, chromiumArgs, Host, LONG, openDemo, option, prepare, run, SKIP, testEnv,
  waitMessage,
} from './harness.mjs';
import { readPng } from './png.mjs';
import { rawUpgrade } from './raw_client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The messages of the page in a form to compare: route, code, RETURNID and text, without
// the face workflow's per-frame state changes (they follow the camera's timing).
function skeleton(list) {
  return list.filter((m) => !(m.route === 'callback' && m.kind === 1)).map((m) => [m.route, m.code, m.id, m.desc]);
}

// The same for the command-line host's output lines.
function cliSkeleton(lines) {
  const out = [];
  const recog = { OnFaceRecogStart: 10, OnFaceRecogStateChange: 11, OnFaceRecogStep: 12, OnFaceRecogStop: 13 };
  const model = { OnFaceModelStart: 0, OnFaceModelStateChange: 1, OnFaceModelStep: 2, OnFaceModelStop: 3 };
  for (const l of lines) {
    let route, code, text;
    if (l.callbackfunction) {
      route = 'callback';
      code = l.callbackfunction.code;
      text = l.callbackfunction.json;
    } else if (l.event) {
      route = 'event';
      code = l.event in model ? model[l.event] : recog[l.event];
      text = l.param;
    } else {
      continue;
    }
    if (route === 'callback' && code % 10 === 1) continue;
    const d = JSON.parse(text);
    out.push([route, code, d.RETURNID, d.RETURNDESC]);
  }
  return out;
}

async function main() {
  const hostBin = option('--host');
  const cliBin = option('--cli');
  const frames = option('--frames');
  const work = option('--work');
  const browser = await prepare(frames, work);
  if (!browser) return SKIP;
  const { chromiumPath, chromium } = browser;

  const env = testEnv(work, frames);

  // The command-line host on the same requests, for the comparison.
  const cliScript = path.join(work, 'same.jsonl');
  const answer = [{ call: 'SetClickButtonValue', args: [0] }];
  const r = [
    { call: 'SetIfDrawRect', args: [1] }, { call: 'OpenVISCameraDev', args: [0, 0] },
    { call: 'SendModelRequest', args: [60, 3, 0.82, 1] }, { wait: 'OnFaceModelStop', timeout: LONG },
    { keep: 'templates', from: 'OnFaceModelStop', member: 'VIS' },
    { call: 'SendVISRecogRequest', args: [30, 3, 0.85, 0.82, 0, '$templates'] }, { wait: 'OnFaceRecogStop', timeout: LONG },
    { call: 'CloseVISCameraDev', args: [] },
    { call: 'OpenVeinDev', args: [1, 0] }, { call: 'SendVeinModelRequest', args: [60, 4, 'user', '0001'] },
  ];
  for (let k = 0; k < 8; ++k) r.push({ wait: 'OnFaceModelStateChange', timeout: LONG }, ...answer);
  r.push({ wait: 'OnFaceModelStop', timeout: LONG },
    { keep: 'veinmodel', from: 'OnFaceModelStop', member: 'RETURNVALUE', only: ['feature'] },
    { call: 'SendVeinRecogRequest', args: [60, 'user', '0001', '$veinmodel'] },
    { wait: 'OnFaceRecogStateChange', timeout: LONG }, ...answer, { wait: 'OnFaceRecogStop', timeout: LONG },
    { call: 'CloseVeinDev', args: [] });
  fs.writeFileSync(cliScript, r.map((x) => JSON.stringify(x)).join('\n') + '\n');
  const cli = new Host(cliBin, [cliScript], { ...env, SENTROVA_STATE_DIR: path.join(work, 'cli-state') },
    path.join(work, 'cli.log'));
  fs.mkdirSync(path.join(work, 'cli-state'), { recursive: true });
  const cliDone = cli.exited;

  const host = new Host(hostBin, [], { ...env, SENTROVA_STATE_DIR: path.join(work, 'host-state') },
    path.join(work, 'host.log'));
  fs.mkdirSync(path.join(work, 'host-state'), { recursive: true });
  const listening = await host.waitFor((l) => l.listening);
  const address = listening.listening;
  const port = listening.port;
  const token = new URL(address).searchParams.get('token');

  const args = chromiumArgs();
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, { executablePath: chromiumPath, headless: false, args });

  // A foreign page: another origin on this machine that knows even the token.
  const foreign = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!DOCTYPE html><script>window.result = new Promise((resolve) => {' +
      `const ws = new WebSocket('ws://127.0.0.1:${port}/control?token=${token}');` +
      'let ready = false; ws.onmessage = (m) => { if (String(m.data).includes("ready")) ready = true; };' +
      'ws.onclose = (e) => resolve({ ready, code: e.code }); });</script>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));

  try {
    // ---- Who may connect ----
    const noToken = await fetch(`http://127.0.0.1:${port}/`);
    check(noToken.status === 403, 'the page without the token is refused (403)');
    const rebound = await new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port, path: '/?token=' + token, headers: { Host: `sentrova.example:${port}` } },
        (res) => { res.resume(); resolve(res.statusCode); }).on('error', () => resolve(0));
    });
    check(rebound === 403, 'a request under a foreign host name is refused (403)');

    const page = await openDemo(context, address);
    check(await page.evaluate(() => window.demo.ready === true), 'the demo page connects to the control');
    const opened = await host.waitFor((l) => l.session === 'opened');

    const second = await openDemo(context, address);
    const secondFailed = await second.evaluate(() => window.demo.failed || '');
    check(/another page is connected/.test(secondFailed), 'a second page is refused: "' + secondFailed + '"');
    await host.waitFor((l) => l.refused && l.refused.reason === 'another page is connected');
    await second.close();

    const fpage = await context.newPage();
    await fpage.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const fres = await fpage.evaluate(() => window.result);
    check(!fres.ready && fres.code === 4003, 'a page of a foreign origin is refused, even with the token, and told why');
    const fline = await host.waitFor((l) => l.refused && l.refused.reason === 'origin');
    check(fline.refused.origin === `http://127.0.0.1:${foreign.address().port}`, 'the host names the refused origin');
    await fpage.close();

    const bare = await rawUpgrade(port, `http://127.0.0.1:${port}`, '', '/control?token=' + token);
    check(bare.status === 101 && bare.code === 4004, 'a connection without the cookie is refused, even with the token');
    await host.waitFor((l) => l.refused && l.refused.reason === 'token' && l.refused.path === '/control');

    // ---- Methods as the dispatch table has them ----
    const calls = await page.evaluate(async () => {
      const c = window.demo.control;
      const out = {};
      out.names = Sentrova.METHODS.length;
      out.allThere = Sentrova.METHODS.every((m) => typeof c[m] === 'function' && typeof c[m.toUpperCase()] === 'function');
      out.version = await c.getversionid();
      out.stub = await c.SaveOneRecord('0001', 1, 'data');
      try { await c.OpenVISCameraDev('zero', 0); } catch (e) { out.mismatch = [e.code, e.argument]; }
      try { await c.SetIfDrawRect(); } catch (e) { out.count = [e.code, e.argument]; }
      try { await c.OpenVISCameraDev(1.5, 0); } catch (e) { out.real = [e.code, e.argument]; }
      try { await c.SendVISRecogRequest(30, 3, 0.85, 0.82, 0, 'x'.repeat(4 * 1024 * 1024 + 1)); } catch (e) { out.long = e.code; }
      out.mac = typeof (await c.GetLocalMacIP());
      return out;
    });
    check(calls.names === 33 && calls.allThere, 'the 33 methods are there, found without regard to case');
    check(calls.version === 'V014R001C0402B01', 'GetVersionId through the page: ' + calls.version);
    check(calls.stub === 1, 'SaveOneRecord answers 1');
    check(JSON.stringify(calls.mismatch) === JSON.stringify([0x80020005, 0]), 'a text for an I4 rejects with 0x80020005 at argument 0');
    check(JSON.stringify(calls.count) === JSON.stringify([0x8002000E, -1]), 'a missing argument rejects with 0x8002000E');
    check(JSON.stringify(calls.real) === JSON.stringify([0x80020005, 0]), 'a fraction for an I4 rejects with 0x80020005');
    check(calls.long === 'too-large', 'a text over 4 MiB is refused before it is sent');
    check(calls.mac === 'string', 'GetLocalMacIP gives a text');

    // ---- Face: the camera in the control's own window, messages through callbackfunction ----
    let from = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.openCamera()) === 0, 'OpenVISCameraDev(0, 0) = 0');
    await page.waitForFunction(() => window.demo.control.framesShown >= 5, null, { timeout: LONG, polling: 50 });
    // For the record (not a check): the frames a second the page shows from the 15-a-second camera.
    const [t0, f0] = await page.evaluate(() => [performance.now(), window.demo.control.framesShown]);
    await page.waitForFunction((f0) => window.demo.control.framesShown >= f0 + 30, f0, { timeout: LONG, polling: 10 });
    const [t1, f1] = await page.evaluate(() => [performance.now(), window.demo.control.framesShown]);
    console.log(`note: the page shows ${((f1 - f0) * 1000 / (t1 - t0)).toFixed(1)} preview frames a second`);
    const shot = await page.locator('#control canvas').screenshot({ path: path.join(work, 'preview.png') });
    await page.screenshot({ path: path.join(work, 'page.png') });
    const png = readPng(shot);
    let sum = 0, sum2 = 0, orange = 0;
    const n = png.width * png.height;
    for (let i = 0; i < n; ++i) {
      const p = i * png.channels;
      const [rr, gg, bb] = [png.pixels[p], png.pixels[p + 1], png.pixels[p + 2]];
      const y = 0.299 * rr + 0.587 * gg + 0.114 * bb;
      sum += y;
      sum2 += y * y;
      if (rr > 200 && gg > 60 && gg < 170 && bb < 90) ++orange;
    }
    const spread = Math.sqrt(Math.max(0, sum2 / n - (sum / n) ** 2));
    // The element's box may start at a fraction of a pixel: its screenshot is then one pixel larger.
    check(Math.abs(png.width - 400) <= 1 && Math.abs(png.height - 300) <= 1,
      `the preview area is the video window's 400 x 300 (${png.width} x ${png.height} on the screen)`);
    check(spread > 20, `the preview shows a picture, not a blank (luminance spread ${spread.toFixed(1)})`);
    check(orange > 300, `the preview shows the guide box (${orange} pixels of its colour)`);

    check(await page.evaluate(() => window.demo.actions.enrolFace()) === 0, 'SendModelRequest = 0');
    const enrolStop = await waitMessage(page, from, 'model', 3);
    check(enrolStop.route === 'callback' && enrolStop.code === 3 && enrolStop.id === 0,
      `the face enrolment ends with callbackfunction(3, ...) RETURNID 0 "${enrolStop.desc}"`);
    check((await page.evaluate(() => window.demo.faceTemplates.length)) > 100, 'the page keeps the "VIS" templates');
    check(await page.evaluate(() => window.demo.actions.verifyFace()) === 0, 'SendVISRecogRequest = 0');
    const recogStop = await waitMessage(page, from, 'recog', 3);
    check(recogStop.route === 'callback' && recogStop.code === 13 && recogStop.id === 0 && recogStop.desc === '认证成功',
      `the face verification ends with callbackfunction(13, ...) RETURNID 0 "${recogStop.desc}"`);
    check(await page.evaluate(() => window.demo.actions.closeCamera()) === 0, 'CloseVISCameraDev = 0');

    // ---- Finger: the reader opened with a window of the page, messages as events ----
    check(await page.evaluate(() => window.demo.actions.openReader()) === 0, 'OpenVeinDev(1, 0) = 0');
    const veinFrom = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.enrolFinger()) === 0, 'SendVeinModelRequest = 0');
    await answerUntilStop(page, veinFrom, 'model');
    const veinStop = await waitMessage(page, veinFrom, 'model', 3);
    check(veinStop.route === 'event' && veinStop.name === 'OnFaceModelStop' && veinStop.id === 0,
      `the finger enrolment ends with OnFaceModelStop RETURNID 0 "${veinStop.desc}"`);
    const recogFrom = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.verifyFinger()) === 0, 'SendVeinRecogRequest = 0');
    await answerUntilStop(page, recogFrom, 'recog');
    const veinRecog = await waitMessage(page, recogFrom, 'recog', 3);
    check(veinRecog.route === 'event' && veinRecog.name === 'OnFaceRecogStop' && veinRecog.id === 0,
      `the finger verification ends with OnFaceRecogStop RETURNID 0 "${veinRecog.desc}"`);
    check(await page.evaluate(() => window.demo.actions.closeReader()) === 0, 'CloseVeinDev = 0');
    await page.screenshot({ path: path.join(work, 'messages.png'), fullPage: true });

    // ---- The same messages as the command-line host's ----
    const mine = skeleton(await page.evaluate((from) => window.demo.messages.slice(from), from));
    const cliExit = await cliDone;
    const theirs = cliSkeleton(cli.lines);
    check(cliExit.code === 0, 'the command-line host ran the same requests');
    check(JSON.stringify(mine) === JSON.stringify(theirs),
      `the page's messages match the command-line host's (${mine.length} messages)`);
    if (JSON.stringify(mine) !== JSON.stringify(theirs)) {
      console.log('page: ' + JSON.stringify(mine));
      console.log('cli:  ' + JSON.stringify(theirs));
    }

    // ---- A page without callbackfunction loses the messages; then it closes mid-enrolment ----
    await page.evaluate(() => window.demo.actions.openCamera());
    from = await page.evaluate(() => {
      window.callbackfunction = undefined;
      window.demo.eventsSeen = 0;
      window.demo.control.OnFaceModelStart = () => { window.demo.eventsSeen++; };
      return window.demo.messages.length;
    });
    const seen = page.received.length;
    await page.evaluate(() => window.demo.actions.enrolFace());
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no start message reached the page')), LONG);
      const look = () => {
        if (page.received.slice(seen).some((t) => t.includes('"callback":{"code":0'))) {
          clearTimeout(timer);
          resolve();
        } else {
          setTimeout(look, 20);
        }
      };
      look();
    });
    // A reply sent after the start message is handled after it: by then the page has dropped it.
    await page.evaluate(() => window.demo.control.GetVersionId());
    check(await page.evaluate((from) => window.demo.messages.length === from && window.demo.eventsSeen === 0, from),
      'a page without callbackfunction loses the messages, and no event comes instead');
    const mark = host.lines.length;
    await page.close();
    const closed = await host.waitFor((l) => l.session === 'closed' && l.id === opened.id, mark);
    const stops = closed.afterClose.filter((m) => m.code === 3).length;
    check(closed.starts.model === closed.stops.model && stops === 1,
      `closing the page stops the enrolment with exactly one stop message (${JSON.stringify(closed.afterClose)})`);

    const next = await openDemo(context, address);
    check(await next.evaluate(() => window.demo.ready === true), 'the next page connects');
    check(await next.evaluate(() => window.demo.actions.openCamera()) === 0, 'the next page opens the camera');
    check(await next.evaluate(() => window.demo.actions.enrolFace()) === 0, 'the next page can enrol at once');
    await waitMessage(next, 0, 'model', 0);

    // ---- Reloading it mid-enrolment, this time of the fingers, at the reader's question ----
    check(await next.evaluate(() => window.demo.actions.closeCamera()) === 0, 'the next page closes the camera');
    const mark2 = host.lines.length;
    check(await next.evaluate(() => window.demo.actions.openReader()) === 0 &&
      await next.evaluate(() => window.demo.actions.enrolFinger()) === 0, 'the next page starts a finger enrolment');
    await next.waitForFunction(() => window.demo.prompt !== null, null, { timeout: LONG, polling: 50 });
    await next.reload();
    await next.waitForFunction(() => window.demo && (window.demo.ready || window.demo.failed), null, { timeout: LONG });
    const closed2 = await host.waitFor((l) => l.session === 'closed', mark2);
    check(closed2.starts.model === 2 && closed2.stops.model === 2 && closed2.afterClose.filter((m) => m.code === 3).length === 1,
      `reloading stops the finger enrolment with exactly one stop message (${JSON.stringify(closed2.afterClose)})`);
    check(await next.evaluate(() => window.demo.ready === true), 'the reloaded page connects again');
    check(await next.evaluate(() => window.demo.actions.openCamera()) === 0 &&
      await next.evaluate(() => window.demo.actions.enrolFace()) === 0, 'the reloaded page can enrol at once');
    await waitMessage(next, 0, 'model', 0);
    await next.close();
    await host.waitFor((l) => l.session === 'closed', mark2 + 2);
  } finally {
    await context.close();
    foreign.close();
    host.proc.kill('SIGINT');
    const end = await host.exited;
    check(end.code === 0, 'the host ends cleanly on an interrupt');
  }
  return 0;
}

run(main, 'browser test');

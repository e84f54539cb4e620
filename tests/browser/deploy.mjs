// The browser host as deployed, in Debian's Chromium, headless:
//  - the operator's page: a second local server, marked public as https://app.example
//    would be, serves a page that loads sentrova.js from the host; the host knows only
//    the port and the allowed origin from its settings file; the page enrols and verifies
//    a face and a finger; without the browser's permission for the app it does not reach
//    the host. A page of an origin not on the list is refused, told why, and the host
//    names it;
//  - another local user (nobody, run with runuser) who has the page's address and cookie
//    and forges an allowed Origin is refused before the host reads a byte;
//  - the host's own page loses its one-time token from the address bar; after a restart
//    of the host a reload brings the page back;
//  - with the host's file limit at 64 and 80 silent connections held open (and, as root,
//    80 more of user nobody), a page connects, opens the reader and enrols a finger, the
//    next page connects too, and the host's CPU time stays low meanwhile.
//
//   node deploy.mjs --host <sentrova-browser-host> --frames <folder> --work <folder>
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, or the driver is not installed).
// The other-user part is skipped, with the reason, when the test does not run as root.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  answerUntilStop, check, chromiumArgs, Host, LONG, option, prepare, run, SKIP, testEnv, waitMessage,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.join(here, '..', '..', 'browser', 'page');

// A web server of its own: the demo page, its files taken from the host at hostPort.
function appServer(hostPort) {
  const hostUrl = `http://127.0.0.1:${hostPort}/`;
  // Every file the page names by a bare name (scripts, style sheet) comes from the host.
  const page = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8')
    .replace(/(src|href)="([\w.-]+\.(?:js|css))"/g, (m, attr, file) => `${attr}="${hostUrl}${file}"`);
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

async function openPage(context, url, ms = LONG) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  page.on('requestfailed', (r) => console.log('request failed: ' + r.url() + ' ' + (r.failure() ? r.failure().errorText : '')));
  await page.goto(url);
  await page.waitForFunction(() => window.demo && (window.demo.ready || window.demo.failed), null, { timeout: ms });
  return page;
}

// CPU time (user + system) the process has used, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  const hz = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
  return ticks / hz;
}

// A finger enrolment of the demo page, its questions answered, to its stop message.
async function enrolFinger(page) {
  const from = await page.evaluate(() => window.demo.messages.length);
  check(await page.evaluate(() => window.demo.actions.enrolFinger()) === 0, 'SendVeinModelRequest = 0');
  await answerUntilStop(page, from, 'model');
  const stop = await waitMessage(page, from, 'model', 3);
  check(stop.id === 0, `the finger enrolment ends with RETURNID 0 "${stop.desc}"`);
}

async function stopHost(host) {
  host.proc.kill('SIGINT');
  return host.exited;
}

async function main() {
  const hostBin = option('--host');
  const frames = option('--frames');
  const work = option('--work');
  const browser = await prepare(frames, work);
  if (!browser) return SKIP;
  const { chromiumPath, chromium } = browser;
  const env = { ...testEnv(work, frames), SENTROVA_STATE_DIR: path.join(work, 'state') };
  fs.mkdirSync(env.SENTROVA_STATE_DIR);

  // The operator's settings: a fixed port and the app's origin, in the file the host reads.
  const port = await freePort();
  const app = await appServer(port);
  const other = await appServer(port);
  const appOrigin = `http://127.0.0.1:${app.address().port}`;
  const otherOrigin = `http://127.0.0.1:${other.address().port}`;
  const settings = path.join(env.XDG_CONFIG_HOME, 'sentrova', 'browser-host.conf');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, `# the operator's page\nport = ${port}\norigins = ${appOrigin}\n`);

  let logs = 0;
  const startHost = (wrapper = []) => {
    const bin = wrapper.length ? wrapper[0] : hostBin;
    const args = wrapper.length ? wrapper.slice(1).concat([hostBin]) : [];
    return new Host(bin, args, env, path.join(work, `host-${++logs}.log`));
  };
  let host = startHost();
  const listening = await host.waitFor((l) => l.listening);
  check(listening.port === port && listening.settings === settings && listening.origins.includes(appOrigin),
    `the host takes its port and the app's origin from ${settings}`);

  // The app server stands for a public address; the browser grants the app (as the
  // operator's policy or the person's answer to the permission prompt does) the access to
  // this computer. The other server stays a local one, which the browser lets through, so
  // that the host itself must refuse it.
  const overrides = `127.0.0.1:${app.address().port}=public`;
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: false, args: chromiumArgs(['--ip-address-space-overrides=' + overrides]) });
  try {
    // ---- Without the permission, the browser blocks the public page before the host ----
    const mark0 = host.lines.length;
    const blocked = await context.newPage();
    const failedLoads = [];
    blocked.on('requestfailed', (r) => failedLoads.push(r.url() + ' ' + (r.failure() ? r.failure().errorText : '')));
    await blocked.goto(appOrigin + '/', { timeout: 20000 }).catch((e) => failedLoads.push('goto: ' + e.message));
    check(await blocked.evaluate(() => typeof window.Sentrova === 'undefined'),
      `without the local network permission the browser blocks the app page's script from the host (${failedLoads.join('; ')})`);
    check(!host.lines.slice(mark0).some((l) => l.session === 'opened'), 'and no session was opened');
    // This Chromium's permission for it is "loopback-network" (loopbackNetwork to the
    // DevTools protocol); a policy LoopbackNetworkAllowedForUrls grants the same.
    const cdp = await context.newCDPSession(blocked);
    await cdp.send('Browser.grantPermissions', { permissions: ['loopbackNetwork'], origin: appOrigin });
    // (The grant lasts while the protocol session that made it stays: the page stays open.)

    // ---- The operator's page enrols and verifies a face and a finger ----
    const page = await openPage(context, appOrigin + '/', 20000);
    check(await page.evaluate(() => window.demo.ready === true), 'the app page of an allowed origin connects');
    const opened = await host.waitFor((l) => l.session === 'opened');
    check(opened.origin === appOrigin, 'the host admits it under its origin');
    check(await page.evaluate(() => window.demo.actions.openCamera()) === 0, 'OpenVISCameraDev(0, 0) = 0');
    check(await page.evaluate(() => window.demo.actions.enrolFace()) === 0, 'SendModelRequest = 0');
    let from = 0;
    const faceStop = await waitMessage(page, from, 'model', 3);
    check(faceStop.id === 0, `the face enrolment ends with RETURNID 0 "${faceStop.desc}"`);
    from = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.verifyFace()) === 0, 'SendVISRecogRequest = 0');
    const faceRecog = await waitMessage(page, from, 'recog', 3);
    check(faceRecog.id === 0, `the face verification ends with RETURNID 0 "${faceRecog.desc}"`);
    check(await page.evaluate(() => window.demo.actions.closeCamera()) === 0, 'CloseVISCameraDev = 0');
    check(await page.evaluate(() => window.demo.actions.openReader()) === 0, 'OpenVeinDev(1, 0) = 0');
    await enrolFinger(page);
    from = await page.evaluate(() => window.demo.messages.length);
    check(await page.evaluate(() => window.demo.actions.verifyFinger()) === 0, 'SendVeinRecogRequest = 0');
    await answerUntilStop(page, from, 'recog');
    const veinRecog = await waitMessage(page, from, 'recog', 3);
    check(veinRecog.id === 0, `the finger verification ends with RETURNID 0 "${veinRecog.desc}"`);
    check(await page.evaluate(() => window.demo.actions.closeReader()) === 0, 'CloseVeinDev = 0');
    let mark = host.lines.length;
    await page.close();
    await host.waitFor((l) => l.session === 'closed', mark);

    // ---- A page of an origin not on the list ----
    mark = host.lines.length;
    const foreign = await openPage(context, otherOrigin + '/');
    const foreignWhy = await foreign.evaluate(() => window.demo.failed || '');
    check(/origin may not use the control/.test(foreignWhy), `a page of another origin is refused and told why: "${foreignWhy}"`);
    const refused = await host.waitFor((l) => l.refused && l.refused.reason === 'origin', mark);
    check(refused.refused.origin === otherOrigin, 'the host names the refused origin');
    await foreign.close();

    // ---- Another user, with the address, the cookie and a forged Origin ----
    if (process.getuid && process.getuid() === 0) {
      const runtime = path.join(env.XDG_RUNTIME_DIR, 'sentrova');
      const cookie = `sentrova_${port}=` + fs.readFileSync(path.join(runtime, 'browser-host.secret'), 'utf8').trim();
      mark = host.lines.length;
      const run = spawnSync('runuser', ['-u', 'nobody', '--', process.execPath, path.join(here, 'raw_client.mjs'),
        String(port), appOrigin, cookie], { encoding: 'utf8', timeout: LONG, cwd: '/' });
      let result = {};
      try {
        result = JSON.parse(run.stdout.trim().split('\n').pop());
      } catch (e) {
        console.log('runuser: ' + run.stdout + run.stderr);
      }
      check(result.status === 0, `a client of user nobody with a forged Origin gets no answer (${JSON.stringify(result)})`);
      const user = await host.waitFor((l) => l.refused && l.refused.reason === 'user', mark);
      check(/uid 65534/.test(user.refused.detail), `the host logs why: "${user.refused.detail}"`);
    } else {
      console.log('skip another user\'s client: the test does not run as root, so it cannot run one as nobody');
    }

    // ---- The host's own page: the address file, the token gone, a restart and a reload ----
    const addressFile = path.join(env.XDG_RUNTIME_DIR, 'sentrova', 'browser-host.address');
    check((fs.statSync(addressFile).mode & 0o777) === 0o600, 'the address file is readable only by its user');
    const address = fs.readFileSync(addressFile, 'utf8').trim();
    const own = await openPage(context, address);
    check(await own.evaluate(() => window.demo.ready === true), 'the host\'s own page connects');
    check(!own.url().includes('token'), `the token has left the address bar (${own.url()})`);
    check(fs.readFileSync(addressFile, 'utf8').trim() !== address, 'the used address is replaced by a new one');
    const again = await fetch(address);
    check(again.status === 403, 'the used address opens nothing a second time');
    check((await stopHost(host)).code === 0, 'the host ends cleanly');
    await own.waitForFunction(() => window.demo.control && !window.demo.control.connected, null, { timeout: LONG });
    host = startHost(['prlimit', '--nofile=64:64', '--']);
    await host.waitFor((l) => l.listening);

    // ---- Under a flood: the file limit at 64, and 80 silent connections ----
    const silent = [];
    for (let i = 0; i < 80; ++i) {
      silent.push(await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => resolve(s));
        s.on('error', () => resolve(s));
      }));
    }
    // And as many from another user, who is turned away at once (root only, as above).
    // It holds its connections until its standard input ends.
    let others = null;
    if (process.getuid && process.getuid() === 0) {
      const refusedBefore = host.lines.length;
      others = spawn('runuser', ['-u', 'nobody', '--', process.execPath, '-e',
        `const net = require('net'); for (let i = 0; i < 80; ++i) net.connect(${port}, '127.0.0.1').on('error', () => {});` +
        'process.stdin.on("end", () => process.exit(0)); process.stdin.resume();'], { stdio: ['pipe', 'ignore', 'ignore'], cwd: '/' });
      for (let n = 1; n <= 80; ++n) {
        await host.waitFor((l) => l.refused && l.refused.reason === 'user' &&
          host.lines.slice(refusedBefore).filter((m) => m.refused && m.refused.reason === 'user').length >= n, refusedBefore);
      }
      check(true, 'the other user\'s 80 connections were all turned away');
    }
    const cpuBefore = cpuSeconds(host.proc.pid);
    const wallBefore = process.hrtime.bigint();
    await own.reload();
    await own.waitForFunction(() => window.demo && (window.demo.ready || window.demo.failed), null, { timeout: 10000 });
    check(await own.evaluate(() => window.demo.ready === true),
      'after the restart a reload brings the page back, within seconds, while 80 silent connections are held');
    await new Promise((r) => setTimeout(r, 3000));  // the silent connections still held
    const cpu = cpuSeconds(host.proc.pid) - cpuBefore;
    const wall = Number(process.hrtime.bigint() - wallBefore) / 1e9;
    check(cpu < 0.3 * wall, `the host's CPU time stays low: ${cpu.toFixed(2)} s in ${wall.toFixed(1)} s`);
    check(await own.evaluate(() => window.demo.actions.openReader()) === 0, 'the page opens the reader (OpenVeinDev = 0)');
    await enrolFinger(own);
    check(await own.evaluate(() => window.demo.actions.closeReader()) === 0, 'CloseVeinDev = 0');
    mark = host.lines.length;
    await own.close();
    await host.waitFor((l) => l.session === 'closed', mark);
    const next = await openPage(context, fs.readFileSync(addressFile, 'utf8').trim(), 10000);
    check(await next.evaluate(() => window.demo.ready === true), 'the next page connects as well');
    for (const s of silent) s.destroy();
    if (others) {
      others.stdin.end();
      await new Promise((resolve) => others.on('exit', resolve));
    }
    await next.close();
  } finally {
    await context.close();
    app.close();
    other.close();
    const end = await stopHost(host);
    check(end.code === 0, 'the host ends cleanly on an interrupt');
  }
  return 0;
}

run(main, 'deployment test');

// What the browser tests share: the host process and its protocol lines, the checks, the
// installed Chromium, and the demo page's state as the tests drive it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export const SKIP = 77;
export const LONG = 120000;  // generous: every wait ends on an event, this only bounds a hang

export function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error('missing ' + name);
  return process.argv[i + 1];
}

// Chromium's switches for the tests: headless, nothing fetched from the network.
export function chromiumArgs(extra = []) {
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return args.concat(extra);
}

// The environment of a host under test: the virtual camera on `frames`, the simulated
// reader, and folders of its own under `work` (no settings of the machine's user).
export function testEnv(work, frames) {
  const cameras = path.join(work, 'cameras.json');
  fs.writeFileSync(cameras, JSON.stringify({ cameras: [{
    friendlyName: 'Virtual front camera', vid: '0c45', pid: '64ab', frames: path.resolve(frames),
    pacing: 'realtime', loop: true, extensionUnit: 'visible' }] }));
  const env = { ...process.env, SENTROVA_VIRTUAL_CAMERAS: cameras, SENTROVA_V4L2_CAMERAS: '0',
    SENTROVA_VEIN_BACKEND: 'sim', SENTROVA_VEIN_SYNTH_FINGER: '42009',
    XDG_RUNTIME_DIR: path.join(work, 'run'), XDG_CONFIG_HOME: path.join(work, 'config') };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  for (const name of ['SENTROVA_BROWSER_ORIGINS', 'SENTROVA_BROWSER_PORT', 'SENTROVA_BROWSER_CONFIG']) delete env[name];
  return env;
}

export function findChromium() {
  const named = process.env.SENTROVA_CHROMIUM;
  if (named) return fs.existsSync(named) ? named : null;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) { /* not here */ }
    }
  }
  return null;
}

// The installed Chromium and the driver, and an empty work folder; null (with the reason
// printed) when the test is to be skipped.
export async function prepare(frames, work) {
  const chromiumPath = findChromium();
  if (!chromiumPath) {
    console.log('SKIP: no Chromium found (install the Debian package chromium, as scripts/setup.sh does, ' +
      'or name one in SENTROVA_CHROMIUM)');
    return null;
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    console.log('SKIP: the test driver is not installed (run npm ci in tests/browser, as scripts/setup.sh does)');
    return null;
  }
  if (!fs.existsSync(frames)) throw new Error('no camera frames at ' + frames);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  return { chromiumPath, chromium };
}

let failures = 0;

// Runs a test's main and ends the process: 77 when main returns SKIP, else 0 when every
// check passed, 1 when one failed or main threw.
export function run(main, name) {
  main().then((code) => {
    if (code === SKIP) process.exit(SKIP);
    console.log(failures === 0 ? name + ' passed' : failures + ' checks failed');
    process.exit(failures === 0 ? 0 : 1);
  }, (e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    process.exit(1);
  });
}

export function check(cond, what) {
  if (cond) {
    console.log('ok   ' + what);
  } else {
    failures++;
    console.log('FAIL ' + what);
  }
}

export // A host process: its standard output is one JSON object a line.
class Host {
  constructor(bin, args, env, logFile) {
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stderr.pipe(fs.createWriteStream(logFile));
    const out = fs.createWriteStream(logFile.replace(/\.log$/, '') + '.jsonl');  // the protocol lines, kept
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let v;
      try {
        v = JSON.parse(line);
      } catch (e) {
        v = { unparsed: line };
      }
      out.write(line + '\n');
      this.lines.push(v);
      for (const w of this.waiters.slice()) w();
    });
  }
  // The first line from index `from` on that satisfies `pred`.
  waitFor(pred, from = 0, ms = LONG) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('host: no such line in time')), ms);
      const look = () => {
        for (let i = from; i < this.lines.length; ++i) {
          if (pred(this.lines[i])) {
            clearTimeout(timer);
            this.waiters = this.waiters.filter((w) => w !== look);
            resolve(this.lines[i]);
            return true;
          }
        }
        return false;
      };
      if (!look()) this.waiters.push(look);
    });
  }
}

export async function waitMessage(page, from, family, kind, ms = LONG) {
  await page.waitForFunction(
    ([from, family, kind]) => window.demo.messages.slice(from).some((m) => m.family === family && m.kind === kind),
    [from, family, kind], { timeout: ms, polling: 50 });
  return page.evaluate(([from, family, kind]) =>
    window.demo.messages.slice(from).find((m) => m.family === family && m.kind === kind), [from, family, kind]);
}

// Answers every question of the reader with "go on" until the workflow's stop message.
export async function answerUntilStop(page, from, family) {
  for (;;) {
    await page.waitForFunction(([from, family]) => window.demo.prompt !== null ||
      window.demo.messages.slice(from).some((m) => m.family === family && m.kind === 3),
      [from, family], { timeout: LONG, polling: 50 });
    const stopped = await page.evaluate(([from, family]) =>
      window.demo.messages.slice(from).some((m) => m.family === family && m.kind === 3), [from, family]);
    if (stopped) return;
    await page.evaluate(() => { window.demo.prompt = null; return window.demo.actions.answerYes(); });
  }
}

export async function openDemo(context, address) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  // The texts the page's connection receives, as the browser saw them arrive.
  page.received = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    if (typeof f.payload === 'string') page.received.push(f.payload);
  }));
  await page.goto(address);
  await page.waitForFunction(() => window.demo && (window.demo.ready || window.demo.failed), null, { timeout: LONG });
  return page;
}

// Drives the real `roomwise` binary for end-to-end tests.
//
// The program is started headless (QT_QPA_PLATFORM=offscreen) with a fresh
// temporary HOME and XDG_DATA_HOME, the page's DevTools endpoint opened on a
// free 127.0.0.1 port by the test-only switch --test-remote-debugging-port,
// and the folder picker answered from a file (--test-picks). Tests talk to
// the page with puppeteer-core over that endpoint; no browser is downloaded.
//
// API (everything else in this file is internal):
//
//   const app = await launchApp(options?)
//     options.picks      lines answering the folder picker in turn: a path is
//                        the chosen folder, '' is a dismissed dialog; past the
//                        last line every pick is dismissed. Default: none.
//                        null: no scripted picks; the real (invisible,
//                        headless) folder dialog opens and stays open.
//     options.home       use this folder as HOME instead of a new temp one
//                        (kept on close); XDG_DATA_HOME is <home>/.local/share.
//     options.env        extra environment variables for the program.
//     options.args       extra command-line arguments.
//     options.timeoutMs  how long to wait for the page (default 60000).
//
//   app.page             puppeteer Page showing roomwise://app/index.html,
//                        loaded, with the page's global invoke() defined.
//   app.browser          the connected puppeteer Browser.
//   app.process          the ChildProcess of roomwise.
//   app.home             HOME of the program (a temp folder unless given).
//   app.dataDir          its data folder (<home>/.local/share/ai.roomwise.beta).
//   app.spawnedAt        Date.now() when the program was spawned.
//   app.startupMs        milliseconds from spawn to the page's load event.
//   app.firstPaintMs     milliseconds from spawn to the page's first paint
//                        (NaN when the engine reports none).
//
//   await app.invoke(cmd, args?)   calls a command through the page's own
//                        invoke() and the real bridge; resolves with the
//                        parsed result, rejects with an Error whose message is
//                        the command's error text.
//   await app.call(cmd, args?)     the same, never rejects:
//                        { ok: true, value } or { ok: false, error }.
//   app.addPicks(...lines)         appends answers for later picks.
//   await app.screenshot(name)     saves <artifacts>/<name>.png; returns its path.
//   app.memory()                   { rssKiB, pssKiB, processes } summed over
//                                  roomwise and all its descendants.
//   app.pids()                     pids of roomwise and all its descendants.
//   app.output()                   what the program wrote to stdout/stderr.
//   await app.quit()               closes the window like a user would and
//                                  waits for the exit; returns { code, signal }.
//   await app.close()              ends the program (if still running) and
//                                  removes the temp HOME. Safe to call twice.
//
//   binaryPath()         $ROOMWISE_BIN, else <repo>/build/apps/desktop/shell/roomwise.
//   artifactsDir()       $ROOMWISE_E2E_ARTIFACTS, else <repo>/build/e2e-artifacts.
//   makeTempDir(prefix)  a new folder under the system temp folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const pageUrlPrefix = 'roomwise://app/';

export function binaryPath() {
  const bin = process.env.ROOMWISE_BIN || path.join(repoRoot, 'build', 'apps', 'desktop', 'shell', 'roomwise');
  if (!fs.existsSync(bin)) {
    throw new Error(`roomwise binary not found at ${bin}: build target roomwise or set ROOMWISE_BIN`);
  }
  return bin;
}

export function artifactsDir() {
  const dir = process.env.ROOMWISE_E2E_ARTIFACTS || path.join(repoRoot, 'build', 'e2e-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function makeTempDir(prefix = 'roomwise-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Children of a process, read from /proc (Linux only).
function descendants(rootPid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The command name may contain spaces; fields resume after the last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // The process ended while we looked.
    }
  }
  const found = [rootPid];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === found[i]) found.push(pid);
  }
  return found;
}

function readKiB(file, key) {
  try {
    const text = fs.readFileSync(file, 'utf8');
    const match = text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

export async function launchApp(options = {}) {
  const timeoutMs = options.timeoutMs ?? 60000;
  const ownHome = !options.home;
  const home = options.home ?? makeTempDir('roomwise-home-');
  const dataHome = path.join(home, '.local', 'share');
  const runtimeDir = makeTempDir('roomwise-run-');
  fs.chmodSync(runtimeDir, 0o700);
  const scripted = options.picks !== null;
  const picksFile = path.join(runtimeDir, 'picks.txt');
  if (scripted) fs.writeFileSync(picksFile, (options.picks ?? []).map((l) => `${l}\n`).join(''));
  const port = await freePort();

  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: runtimeDir,
    QT_QPA_PLATFORM: 'offscreen',
    // Needed when running as root (CI); the program never turns it off itself.
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    ...(options.env ?? {}),
  };
  const args = [`--test-remote-debugging-port=${port}`, ...(scripted ? ['--test-picks', picksFile] : []), ...(options.args ?? [])];

  const spawnedAt = Date.now();
  const child = spawn(binaryPath(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });

  const app = {
    process: child,
    spawnedAt,
    home,
    dataDir: path.join(dataHome, 'ai.roomwise.beta'),
    browser: null,
    page: null,
    startupMs: NaN,
    firstPaintMs: NaN,
    output: () => output,
    pids: () => (exited ? [] : descendants(child.pid)),
    addPicks: (...lines) => fs.appendFileSync(picksFile, lines.map((l) => `${l}\n`).join('')),
    memory() {
      let rssKiB = 0;
      let pssKiB = 0;
      const pids = exited ? [] : descendants(child.pid);
      for (const pid of pids) {
        rssKiB += readKiB(`/proc/${pid}/status`, 'VmRSS');
        pssKiB += readKiB(`/proc/${pid}/smaps_rollup`, 'Pss');
      }
      return { rssKiB, pssKiB, processes: pids.length };
    },
    async call(cmd, cmdArgs) {
      return app.page.evaluate(async (c, a) => {
        try {
          // eslint-disable-next-line no-undef
          return { ok: true, value: await invoke(c, a) };
        } catch (error) {
          return { ok: false, error: String(error && error.message ? error.message : error) };
        }
      }, cmd, cmdArgs ?? {});
    },
    async invoke(cmd, cmdArgs) {
      const answer = await app.call(cmd, cmdArgs);
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    },
    async screenshot(name) {
      const file = path.join(artifactsDir(), `${name}.png`);
      await app.page.screenshot({ path: file });
      return file;
    },
    async quit() {
      if (exited) return exited;
      // The page asks its window to close; the program then leaves its event loop.
      await app.page.evaluate(() => window.close()).catch(() => {});
      return Promise.race([exitPromise, sleep(15000).then(() => { throw new Error('roomwise did not quit'); })]);
    },
    async close() {
      if (app.browser) {
        await app.browser.disconnect().catch(() => {});
        app.browser = null;
      }
      if (!exited) {
        child.kill('SIGTERM');
        const done = await Promise.race([exitPromise, sleep(10000).then(() => null)]);
        if (!done) {
          child.kill('SIGKILL');
          await exitPromise;
        }
      }
      fs.rmSync(runtimeDir, { recursive: true, force: true });
      if (ownHome) fs.rmSync(home, { recursive: true, force: true });
    },
  };

  try {
    const browserURL = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + timeoutMs;
    const fail = (why) => new Error(`${why}\n--- roomwise output ---\n${output}`);
    // Wait for the DevTools endpoint, noticing a program that died on the way.
    for (;;) {
      if (exited) throw fail(`roomwise exited early (${JSON.stringify(exited)})`);
      if (Date.now() > deadline) throw fail('timed out waiting for the DevTools endpoint');
      try {
        const res = await fetch(`${browserURL}/json/version`);
        if (res.ok) break;
      } catch {
        // Not listening yet.
      }
      await sleep(50);
    }
    app.browser = await puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: timeoutMs });
    for (;;) {
      if (exited) throw fail(`roomwise exited early (${JSON.stringify(exited)})`);
      if (Date.now() > deadline) throw fail('timed out waiting for the page');
      const pages = await app.browser.pages();
      app.page = pages.find((p) => p.url().startsWith(pageUrlPrefix)) ?? null;
      if (app.page) break;
      await sleep(50);
    }
    await app.page.waitForFunction(
      () => document.readyState === 'complete' && typeof invoke === 'function',
      { timeout: Math.max(1000, deadline - Date.now()), polling: 25 },
    );
    // The page's own clock marks are epoch-based, like Date.now() at spawn.
    const marks = await app.page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
      return { origin: performance.timeOrigin, load: nav ? nav.loadEventStart : NaN, paint: paint ? paint.startTime : NaN };
    });
    app.startupMs = marks.origin + marks.load - spawnedAt;
    app.firstPaintMs = marks.origin + marks.paint - spawnedAt;
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

// Holds a job of the running program back without any switch of the
// product: strace attaches to every thread of the window's process and
// delays each of the named system calls by `delayUs` microseconds, so a
// test can act while the job is surely still running. The returned function
// detaches strace, and the job goes on at full speed.
export async function slowSystemCalls(app, calls, delayUs) {
  const pid = app.process.pid;
  const list = calls.join(',');
  const strace = spawn('strace', ['-f', '-p', String(pid), '-e', `trace=${list}`,
    '-e', `inject=${list}:delay_exit=${delayUs}`, '-o', '/dev/null'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  const exited = new Promise((resolve) => strace.on('exit', resolve));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`strace did not attach: ${said}`)), 20000);
    strace.stderr.on('data', (d) => {
      said += d;
      // "Process N attached with M threads": every thread is held from here.
      if (/ attached/.test(said)) { clearTimeout(timer); resolve(); }
    });
    strace.on('exit', (code) => { clearTimeout(timer); reject(new Error(`strace ended (${code}): ${said}`)); });
  });
  return async () => {
    strace.kill('SIGINT');
    await exited;
  };
}

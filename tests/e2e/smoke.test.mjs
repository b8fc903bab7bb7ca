// Starts the real program headless and drives every command through the
// page's bridge; also checks what the window refuses (foreign navigation,
// network requests, debugging switches) and how start-up fails.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binaryPath, launchApp, makeTempDir } from './harness.mjs';

const emptyJob = { id: 0, kind: '', status: '', message: '', files: 0, bytes: 0, path: '', result: null };

async function waitForJob(app, predicate, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const snap = await app.invoke('snapshot');
    if (predicate(snap.job)) return snap;
    if (Date.now() > deadline) throw new Error(`job did not reach the expected state: ${JSON.stringify(snap.job)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function isListening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function runToExit(args, env, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const child = spawn(binaryPath(), args, {
      env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_DISABLE_SANDBOX: '1', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`did not exit:\n${output}`)); }, timeoutMs);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, output }); });
  });
}

describe('window and bridge', () => {
  let app;
  let scanDir;
  let sourceDir;
  let destDir;

  before(async () => {
    const home = makeTempDir('roomwise-home-');
    scanDir = path.join(home, 'Downloads');
    sourceDir = path.join(home, 'Projects', 'demo');
    destDir = path.join(home, 'Backup');
    fs.mkdirSync(scanDir, { recursive: true });
    fs.writeFileSync(path.join(scanDir, 'setup.dmg'), Buffer.alloc(300 * 1024, 1));
    fs.writeFileSync(path.join(scanDir, 'notes.log'), 'line\n'.repeat(1000));
    fs.mkdirSync(sourceDir, { recursive: true });
    fs.writeFileSync(path.join(sourceDir, 'run.sh'), '#!/bin/sh\necho hi\n', { mode: 0o755 });
    fs.mkdirSync(destDir, { recursive: true });
    // Picks: scan folder, then a dismissed dialog, then source and destination.
    app = await launchApp({ home, picks: [scanDir, '', sourceDir, destDir] });
  });

  after(async () => {
    const home = app?.home;
    await app?.close();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('shows the page from the private scheme at the window size', async () => {
    assert.equal(app.page.url(), 'roomwise://app/index.html');
    const doc = await app.page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null,
      width: window.innerWidth,
      height: window.innerHeight,
      text: document.body.innerText,
    }));
    assert.equal(doc.title, 'Roomwise AI Beta');
    assert.equal(doc.lang, 'zh-CN');
    assert.match(doc.csp, /^default-src 'self'; script-src 'self'; /);
    assert.deepEqual([doc.width, doc.height], [1180, 790]);
    assert.ok(doc.text.length > 0, 'the page drew something');
  });

  test('snapshot after a first start shows the empty state', async () => {
    const snap = await app.invoke('snapshot');
    assert.deepEqual(Object.keys(snap), ['scan_root', 'source', 'destination', 'scan', 'job', 'history']);
    assert.deepEqual(snap.job, emptyJob);
    assert.deepEqual(snap.history, []);
    assert.ok(fs.statSync(app.dataDir).isDirectory(), 'data folder created');
    assert.ok(!fs.existsSync(path.join(app.dataDir, 'history.json')), 'nothing written at start-up');
  });

  test('the bridge refuses unknown commands and ill-typed arguments', async () => {
    const cases = [
      ['foo', {}, /^unknown command: foo$/],
      ['start_trash', { ids: 'all', confirmed: true }, /^invalid args for command start_trash: /],
      ['start_trash', { ids: [1] }, /^invalid args for command start_trash: /],
      ['start_trash', { ids: [-1], confirmed: true }, /^invalid args for command start_trash: /],
      ['choose_folder', { kind: 7 }, /^invalid args for command choose_folder: /],
      ['choose_folder', {}, /^invalid args for command choose_folder: /],
      ['snapshot', [1, 2], /^invalid args for command snapshot: /],
    ];
    for (const [cmd, args, expected] of cases) {
      const answer = await app.call(cmd, args);
      assert.equal(answer.ok, false, `${cmd} ${JSON.stringify(args)} was accepted`);
      assert.match(answer.error, expected, `${cmd} ${JSON.stringify(args)}`);
    }
  });

  test('argument text that is not JSON is refused by the bridge', async () => {
    // Through the page's own channel object: a second QWebChannel on the same
    // transport would take its messages away from the page.
    const answer = await app.page.evaluate(() => bridge().then((roomwise) => new Promise((resolve) => {
      const id = 987654;
      roomwise.replied.connect((callId, ok, payload) => { if (callId === id) resolve({ ok, payload }); });
      roomwise.invoke('snapshot', '{not json', id);
    })));
    assert.deepEqual(answer, { ok: false, payload: 'invalid args for command snapshot: not valid JSON' });
  });

  test('choose_folder answers with the folder, or null when dismissed', async () => {
    assert.equal(await app.invoke('choose_folder', { kind: 'scan' }), fs.realpathSync(scanDir));
    assert.equal(await app.invoke('choose_folder', { kind: 'source' }), null);
    const unknownKind = await app.call('choose_folder', { kind: 'elsewhere' });
    assert.deepEqual(unknownKind, { ok: false, error: 'unknown folder kind' });
    const snap = await app.invoke('snapshot');
    assert.equal(snap.scan_root, fs.realpathSync(scanDir));
    assert.equal(snap.source, null);
  });

  test('start_scan runs a scan job to completion', async () => {
    assert.equal(await app.invoke('start_scan'), null);
    const snap = await waitForJob(app, (job) => job.status !== 'running');
    assert.equal(snap.job.kind, 'scan');
    assert.equal(snap.job.status, 'completed', JSON.stringify(snap.job));
    assert.ok(snap.scan && Array.isArray(snap.scan.items), 'inventory listed');
    assert.equal(snap.history[0].id, snap.job.id);
  });

  test('start_trash refuses an unconfirmed selection without starting a job', async () => {
    const before = await app.invoke('snapshot');
    const answer = await app.call('start_trash', { ids: [0], confirmed: false });
    assert.equal(answer.ok, false);
    assert.ok(answer.error.length > 0);
    const snap = await app.invoke('snapshot');
    assert.equal(snap.job.id, before.job.id);
  });

  test('preflight and start_move check the chosen folders', async () => {
    // No source yet: both refuse with the same first check.
    const early = await app.call('start_move');
    assert.deepEqual(early, { ok: false, error: '请选择源目录' });
    assert.equal(await app.invoke('choose_folder', { kind: 'source' }), fs.realpathSync(sourceDir));
    assert.equal(await app.invoke('choose_folder', { kind: 'destination' }), fs.realpathSync(destDir));
    const pre = await app.invoke('preflight');
    assert.equal(typeof pre.ready, 'boolean');
    assert.ok(pre.plan, JSON.stringify(pre));
  });

  test('an asynchronous command and snapshots interleave', async () => {
    const results = await Promise.all([
      app.call('preflight'),
      ...Array.from({ length: 10 }, () => app.call('snapshot')),
    ]);
    assert.ok(results.every((r) => r.ok), JSON.stringify(results.filter((r) => !r.ok)));
  });

  test('cancel answers null with or without a job', async () => {
    assert.equal(await app.invoke('cancel'), null);
    assert.equal(await app.invoke('cancel', {}), null);
  });

  test('the page cannot navigate or fetch away from its own origin', async () => {
    await app.page.evaluate(() => { window.location.href = 'https://example.invalid/'; });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(app.page.url(), 'roomwise://app/index.html');
    const fetched = await app.page.evaluate(async () => {
      try {
        await fetch('http://127.0.0.1:9/');
        return 'fetched';
      } catch (error) {
        return String(error);
      }
    });
    assert.notEqual(fetched, 'fetched');
    // A navigation driven from outside the page is refused as well.
    await app.page.goto('data:text/html,<title>away</title>', { timeout: 5000 }).catch(() => {});
    assert.equal(app.page.url(), 'roomwise://app/index.html');
    const missing = await app.page.evaluate(async () => (await fetch('/nothing-here.js').catch((e) => e)) instanceof Response);
    assert.equal(missing, false, 'unknown file of the own origin is not served');
  });

  test('with its policy bypassed the page still reaches no server', async () => {
    // The content-security policy is the first fence; the profile's settings
    // and the request interceptor must hold on their own.
    const hits = [];
    const server = http.createServer((req, res) => { hits.push(req.url); res.end('x'); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const port = server.address().port;
    try {
      await app.page.setBypassCSP(true);
      await app.page.reload();
      await app.page.waitForFunction(() => typeof invoke === 'function');
      const probe = await app.page.evaluate(async (p) => {
        const inline = document.createElement('script');
        inline.textContent = 'window.__inline_ran = true';
        document.head.appendChild(inline);
        const fetched = await fetch(`http://127.0.0.1:${p}/fetch`, { mode: 'no-cors' }).then(() => 'reached', () => 'blocked');
        const image = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('reached');
          img.onerror = () => resolve('blocked');
          img.src = `http://127.0.0.1:${p}/img`;
        });
        return { bypassed: window.__inline_ran === true, fetched, image };
      }, port);
      assert.deepEqual(probe, { bypassed: true, fetched: 'blocked', image: 'blocked' });
      assert.deepEqual(hits, []);
    } finally {
      await app.page.setBypassCSP(false);
      server.close();
    }
  });

  test('screenshot of the window', async () => {
    const file = await app.screenshot('smoke-window');
    assert.ok(fs.statSync(file).size > 1000);
  });
});

describe('start-up', () => {
  test('remote debugging stays off unless the test switch asks for it', async () => {
    const home = makeTempDir('roomwise-home-');
    const envPort = 40000 + Math.floor(Math.random() * 10000);
    const argPort = envPort + 1;
    const app = await launchApp({
      home,
      env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${envPort}`, QTWEBENGINE_CHROMIUM_FLAGS: `--remote-debugging-port=${envPort}` },
      args: [`--remote-debugging-port=${argPort}`],
    });
    try {
      assert.equal(await isListening(envPort), false, 'environment opened the debugger');
      assert.equal(await isListening(argPort), false, 'argument opened the debugger');
    } finally {
      await app.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('start-up failures stop the program with a message', async () => {
    const home = makeTempDir('roomwise-home-');
    const blocker = path.join(home, 'not-a-folder');
    fs.writeFileSync(blocker, '');
    const cases = [
      ['data folder under a file', { HOME: home, XDG_DATA_HOME: blocker }],
      ['no display', { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), QT_QPA_PLATFORM: 'xcb', DISPLAY: '', WAYLAND_DISPLAY: '' }],
    ];
    try {
      for (const [name, env] of cases) {
        const result = await runToExit([], env);
        assert.equal(result.code, 1, `${name}: ${result.output}`);
        assert.match(result.output, /Roomwise AI failed to start: \S/, name);
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('a second instance on the same data folder refuses to start', async () => {
    const home = makeTempDir('roomwise-home-');
    const app = await launchApp({ home });
    try {
      const second = await runToExit([], { HOME: home, XDG_DATA_HOME: path.join(home, '.local', 'share') });
      assert.equal(second.code, 1, second.output);
      assert.ok(second.output.trim().length > 0, 'says why');
    } finally {
      await app.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('snapshot is answered while the real folder dialog stays open', async () => {
    const app = await launchApp({ picks: null });
    try {
      let settled = false;
      const pending = app.call('choose_folder', { kind: 'scan' }).finally(() => { settled = true; });
      for (let i = 0; i < 5; i++) {
        const snap = await app.invoke('snapshot');
        assert.equal(snap.scan_root, null);
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(settled, false, 'no one answered the dialog, so the command must still wait');
      pending.catch(() => {});
      const exit = await app.quit();
      assert.deepEqual(exit, { code: 0, signal: null });
    } finally {
      await app.close();
    }
  });

  test('quitting during a job ends it with the process; the next start reports it interrupted', async () => {
    const home = makeTempDir('roomwise-home-');
    const source = path.join(home, 'Projects', 'big');
    const dest = path.join(home, 'Backup');
    fs.mkdirSync(source, { recursive: true });
    fs.mkdirSync(dest);
    // Large enough that copying, flushing and hashing it three times takes
    // seconds, so the job is surely still running when the window closes.
    const blob = fs.openSync(path.join(source, 'blob.bin'), 'w');
    fs.ftruncateSync(blob, 256 * 1024 * 1024);
    fs.closeSync(blob);
    try {
      const app = await launchApp({ home, picks: [source, dest] });
      let jobId;
      try {
        await app.invoke('choose_folder', { kind: 'source' });
        await app.invoke('choose_folder', { kind: 'destination' });
        assert.equal(await app.invoke('start_move'), null);
        const running = await app.invoke('snapshot');
        assert.equal(running.job.status, 'running');
        jobId = running.job.id;
        const tree = app.pids();
        assert.ok(tree.length > 1, 'the web engine runs in child processes');
        const started = Date.now();
        const exit = await app.quit();
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.ok(Date.now() - started < 3000, `quit took ${Date.now() - started} ms`);
        // The engine's helper processes go with the program.
        const deadline = Date.now() + 5000;
        let left = tree;
        while (left.length > 0 && Date.now() < deadline) {
          await new Promise((r) => setTimeout(r, 100));
          left = tree.filter((pid) => fs.existsSync(`/proc/${pid}`));
        }
        assert.deepEqual(left, [], 'helper processes left behind');
      } finally {
        await app.close();
      }
      const again = await launchApp({ home });
      try {
        const snap = await again.invoke('snapshot');
        assert.deepEqual(snap.job, emptyJob);
        assert.equal(snap.history[0].id, jobId);
        assert.equal(snap.history[0].status, 'interrupted');
      } finally {
        await again.close();
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('quitting from the window ends the process', async () => {
    const app = await launchApp();
    try {
      const exit = await app.quit();
      assert.deepEqual(exit, { code: 0, signal: null });
    } finally {
      await app.close();
    }
  });
});

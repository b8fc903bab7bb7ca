// What the window itself exposes, tried from outside and from the page:
// the debugging port behind quoted browser flags, navigations after the page
// has loaded, files written outside the data folder, and the folder's mode.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { launchApp, makeTempDir } from './harness.mjs';

function isListening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Every file and folder below `root`, relative to it.
function listTree(root, rel = '') {
  const out = [];
  for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const child = path.join(rel, entry.name);
    out.push(child);
    if (entry.isDirectory()) out.push(...listTree(root, child));
  }
  return out;
}

describe('window surface', () => {
  test('quoted or escaped browser flags do not open the debugging port', async () => {
    const base = 42000 + Math.floor(Math.random() * 8000);
    const forms = [
      (p) => `"--remote-debugging-port=${p}"`,
      (p) => `'--remote-debugging-port=${p}'`,
      (p) => `"""--remote-debugging-port=${p}"""`,
      (p) => `"--remote-debugging-port"=${p}`,
      (p) => `\\--remote-debugging-port=${p}`,
    ];
    const ports = forms.map((_, i) => base + i);
    const flags = ['--disable-gpu', ...forms.map((form, i) => form(ports[i]))].join(' ');
    const app = await launchApp({ env: { QTWEBENGINE_CHROMIUM_FLAGS: flags } });
    try {
      await app.invoke('snapshot');
      for (const [i, port] of ports.entries()) {
        assert.equal(await isListening(port), false, `opened by ${forms[i](port)}`);
      }
    } finally {
      await app.close();
    }
  });

  test('after the first load the window goes nowhere, even within its own origin', async () => {
    const app = await launchApp();
    try {
      const attempts = [
        ['a POST to the page', `(() => {
          const form = document.createElement('form');
          form.method = 'POST';
          form.action = '/index.html';
          document.body.appendChild(form);
          form.submit();
        })()`],
        ['a missing file', `location.href = '/missing.html'`],
        ['the page with a query', `location.href = '/index.html?again'`],
        ['a data URL', `location.href = 'data:text/html,away'`],
        ['back in history', `history.back()`],
        // The engine commits about:blank without asking the window first;
        // the window then loads its page again instead of staying blank.
        ['about:blank', `location.href = 'about:blank'`, { returns: true }],
      ];
      for (const [name, code, how] of attempts) {
        await app.page.evaluate(() => { window.__same_document = true; });
        await app.page.evaluate(code);
        await new Promise((r) => setTimeout(r, 500));
        if (how?.returns) {
          await app.page.waitForFunction(() => typeof invoke === 'function' && document.readyState === 'complete');
        } else {
          assert.equal(await app.page.evaluate(() => window.__same_document === true), true, `${name}: the page was replaced`);
        }
        assert.equal(app.page.url(), 'roomwise://app/index.html', name);
        const snap = await app.invoke('snapshot');
        assert.equal(typeof snap.history, 'object', name);
      }
      // A reload shows the same page again and it works.
      await app.page.reload();
      await app.page.waitForFunction(() => typeof invoke === 'function');
      assert.equal(app.page.url(), 'roomwise://app/index.html');
      assert.equal(typeof (await app.invoke('snapshot')).history, 'object');
    } finally {
      await app.close();
    }
  });

  test('nothing is written under HOME but the data folder, which is closed to others', async () => {
    const home = makeTempDir('roomwise-home-');
    const dataDir = path.join(home, '.local', 'share', 'ai.roomwise.beta');
    fs.mkdirSync(dataDir, { recursive: true });
    fs.chmodSync(dataDir, 0o755);
    const app = await launchApp({ home });
    try {
      await app.invoke('snapshot');
      await app.screenshot('window-surface');
      const { code } = await app.quit();
      assert.equal(code, 0);
      const outside = listTree(home).filter((p) => !['.local', path.join('.local', 'share')].includes(p) &&
        !p.startsWith(path.join('.local', 'share', 'ai.roomwise.beta')));
      assert.deepEqual(outside, []);
      assert.equal(fs.statSync(dataDir).mode & 0o777, 0o700);
    } finally {
      await app.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

// A plain project (no links) relocated from the window onto an exFAT disk,
// which keeps neither permission bits nor nanosecond times: the plan shows
// the disk's type and what it would lose, the relocation dialog lists the
// losses and starts only once they are acknowledged, and the job completes
// with a verified copy. Needs root for the loop device and FUSE mount.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir } from './harness.mjs';
import { clickNav, isDisabled, isShown, screenshots, textOf, waitForText } from './page_helpers.mjs';

function sh(command, args) {
  return execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

// An exFAT image on a loop device, mounted through FUSE at `dir`; null
// (with the reason) where this machine cannot.
function mountExfat(image, dir) {
  if (process.getuid?.() !== 0) return { skip: 'mounting an exFAT image needs root' };
  let loop = '';
  try {
    fs.closeSync(fs.openSync(image, 'w'));
    fs.truncateSync(image, 160 << 20);
    loop = sh('losetup', ['-f', '--show', image]);
    sh('mkfs.exfat', [loop]);
    sh('mount.exfat-fuse', [loop, dir]);
    sh('mountpoint', ['-q', dir]);
    return { loop };
  } catch (error) {
    if (loop) try { sh('losetup', ['-d', loop]); } catch { /* already gone */ }
    return { skip: `exFAT cannot be mounted here: ${error.message.split('\n')[0]}` };
  }
}

// Relative path -> content digest, for every file below `root`.
function contents(root) {
  const out = {};
  const stack = [''];
  while (stack.length) {
    const rel = stack.pop();
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const relPath = path.join(rel, name);
      const st = fs.lstatSync(path.join(root, relPath));
      if (st.isDirectory()) stack.push(relPath);
      else out[relPath] = crypto.createHash('sha256').update(fs.readFileSync(path.join(root, relPath))).digest('hex');
    }
  }
  return out;
}

// Contents plus what the source must keep: bits and nanosecond times.
function describeSource(root) {
  const out = contents(root);
  for (const rel of Object.keys(out)) {
    const st = fs.lstatSync(path.join(root, rel), { bigint: true });
    out[rel] += ` ${(st.mode & 0o7777n).toString(8)} ${st.mtimeNs}`;
  }
  return out;
}

describe('relocation onto a disk that loses permission bits', () => {
  let app;
  let base;
  let home;
  let source;
  let usb;
  let mount = { skip: 'not set up' };

  before(async () => {
    base = makeTempDir('roomwise-losses-');
    home = path.join(base, 'user');
    source = path.join(home, 'Projects', 'plain');
    usb = path.join(home, 'usb');
    fs.mkdirSync(path.join(source, 'src'), { recursive: true });
    fs.mkdirSync(usb, { recursive: true });
    fs.writeFileSync(path.join(source, 'src', 'main.c'), 'int main(void) { return 0; }\n');
    // No "#!" line: an interpreter outside the tree fails the verification anyway.
    fs.writeFileSync(path.join(source, 'build.sh'), 'cc src/main.c\n', { mode: 0o755 });
    fs.writeFileSync(path.join(source, 'notes.txt'), '笔记\n'.repeat(50), { mode: 0o600 });
    mount = mountExfat(path.join(base, 'exfat.img'), usb);
    if (mount.skip) return;
    app = await launchApp({ home, picks: [source, usb], timeoutMs: 180000 });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    if (!mount.skip) {
      try { sh('umount', [usb]); } catch { try { sh('umount', ['-l', usb]); } catch { /* left to the system */ } }
      try { sh('losetup', ['-d', mount.loop]); } catch { /* already gone */ }
    }
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('the plan shows the type and the losses; the dialog asks to acknowledge them; the copy completes', async (t) => {
    if (mount.skip) return t.skip(mount.skip);
    const p = app.page;
    const before = describeSource(source);
    await clickNav(p, '复制搬迁');
    await p.click('#choose-source');
    await waitForText(p, '#move-source', source);
    await p.waitForFunction(() => !view.busy, { polling: 50 });
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', usb);
    await p.waitForFunction(() => !view.busy, { polling: 50 });

    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    await waitForText(p, '#plan-destination', '目标文件系统：');
    const shown = await p.evaluate(() => ({
      fs: document.querySelector('#plan-destination .plan-fs').textContent,
      losses: [...document.querySelectorAll('#plan-losses li')].map((n) => n.textContent),
      problems: [...document.querySelectorAll('#plan-problems p')].map((n) => n.textContent),
    }));
    assert.equal(shown.fs, '目标文件系统：fuseblk.exfat');
    assert.deepEqual(shown.problems, []);
    assert.ok(shown.losses.some((l) => /^权限位不保留（变为 [0-7]+）：\d+ 项，例如 /.test(l)), shown.losses.join('\n'));
    assert.ok(shown.losses.some((l) => l.startsWith('修改时间只精确到 ')), shown.losses.join('\n'));
    assert.equal(await isDisabled(p, '#open-move'), false, 'losses do not stop a ready plan');
    await screenshots(app, 'move-plan-losses');

    await p.click('#open-move');
    assert.equal(await isShown(p, '#move-losses'), true);
    const listed = await p.$$eval('#move-losses-list li', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(listed, shown.losses);
    assert.equal(await isDisabled(p, '#move-confirm'), true, 'the start waits for the acknowledgement');
    await screenshots(app, 'move-dialog-losses');
    // Going back and opening again asks again.
    await p.click('#move-losses-ack');
    assert.equal(await isDisabled(p, '#move-confirm'), false);
    await p.click('#move-back');
    await p.click('#open-move');
    assert.equal(await p.$eval('#move-losses-ack', (n) => n.checked), false);
    assert.equal(await isDisabled(p, '#move-confirm'), true);

    await p.click('#move-losses-ack');
    await p.click('#move-confirm');
    await waitForText(p, '#job-notice-region', '复制搬迁：已完成。任务完成', 120000);
    assert.equal(await textOf(p, '#job-notice-region .notice-text'), '复制搬迁：已完成。任务完成');

    // The copy holds the same content; the source is untouched, bits and
    // times included.
    assert.deepEqual(contents(path.join(usb, 'plain')), contents(source));
    assert.deepEqual(describeSource(source), before);
  });
});

// The way back from a relocation that did not pass, driven through the real
// program: the relocation page offers "把部分副本移到废纸篓" only after such
// a relocation; the button moves exactly the created folder into the Trash
// as a Trash job, after which the same relocation can be started again.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir, slowSystemCalls } from './harness.mjs';
import { clickNav, isDisabled, isShown, sleep, textOf, waitForText } from './page_helpers.mjs';

async function waitUntilIdle(page) {
  await page.waitForFunction(() => !view.busy, { polling: 50, timeout: 60000 });
}

describe('discarding a partial relocation target', () => {
  let app;
  let base;
  let home;
  let source;
  let backup;
  let target;

  before(async () => {
    base = makeTempDir('roomwise-discard-');
    home = path.join(base, 'user');
    source = path.join(home, 'Projects', 'tool');
    backup = path.join(home, 'Backup');
    target = path.join(backup, 'tool');
    fs.mkdirSync(path.join(source, 'lib'), { recursive: true });
    fs.writeFileSync(path.join(source, 'lib', 'data.txt'), 'kept\n');
    // Names /bin/sh, outside the copy: the relocation copies everything and
    // then fails its path verification, leaving the copy behind.
    fs.writeFileSync(path.join(source, 'run.sh'), '#!/bin/sh\necho hi\n', { mode: 0o755 });
    fs.mkdirSync(path.join(backup, 'other'), { recursive: true });
    app = await launchApp({ home, picks: [source, backup] });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('the button shows after a failed relocation and moves the copy to the Trash', async () => {
    const p = app.page;
    await clickNav(p, '复制搬迁');
    assert.equal(await isShown(p, '#discard-partial'), false, 'nothing to discard before any relocation');
    await p.click('#choose-source');
    await waitForText(p, '#move-source', source);
    await waitUntilIdle(p);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', backup);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    await p.click('#open-move');
    await p.click('#move-blocking-ack');
    await p.click('#move-confirm');
    await waitForText(p, '#job-notice-region', '复制搬迁：失败。搬迁副本验证未通过，源目录保留。');
    assert.ok(fs.existsSync(path.join(target, 'run.sh')), 'the failed relocation left its copy');

    await p.waitForSelector('#discard-partial:not([hidden])');
    assert.equal(await isShown(p, '#discard-partial'), true);
    assert.equal(await textOf(p, '#discard-partial-button'), '把部分副本移到废纸篓');
    assert.equal(await isDisabled(p, '#discard-partial-button'), false);

    await p.click('#discard-partial-button');
    await waitForText(p, '#job-notice-region', '移入废纸篓：已完成。任务完成');
    const job = await p.evaluate(() => view.snapshot.job);
    assert.equal(job.kind, 'trash');
    assert.deepEqual(job.result.moved, [target]);
    assert.deepEqual(job.result.errors, []);

    const trash = path.join(home, '.local', 'share', 'Trash');
    assert.deepEqual(fs.readdirSync(path.join(trash, 'files')), ['tool']);
    assert.equal(fs.readFileSync(path.join(trash, 'files', 'tool', 'lib', 'data.txt'), 'utf8'), 'kept\n');
    assert.match(fs.readFileSync(path.join(trash, 'info', 'tool.trashinfo'), 'utf8'), new RegExp(`\nPath=${target}\n`));
    assert.equal(fs.existsSync(target), false);
    assert.deepEqual(fs.readdirSync(backup), ['other']);
    assert.equal(fs.readFileSync(path.join(source, 'run.sh'), 'utf8'), '#!/bin/sh\necho hi\n');

    // Done: the card goes, and the same plan is ready again.
    await p.waitForSelector('#discard-partial[hidden]');
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    assert.equal(await isDisabled(p, '#open-move'), false);
  });

  test('a second discard is refused with a clear text', async () => {
    const p = app.page;
    await p.evaluate(() => run_command('discard_partial', {}));
    await waitForText(p, '#error-region', '没有可移到废纸篓的部分副本');
  });
});

// The program killed while it copies: at the next start the relocation is
// interrupted, its record is still there, and the button takes the copy.
describe('discarding the copy of an interrupted relocation', () => {
  let app;
  let base;
  let home;
  let source;
  let backup;
  let target;

  before(() => {
    base = makeTempDir('roomwise-discard-killed-');
    home = path.join(base, 'user');
    source = path.join(home, 'Big');
    backup = path.join(home, 'Backup');
    target = path.join(backup, 'Big');
    fs.mkdirSync(source, { recursive: true });
    for (let i = 0; i < 8; i++) fs.writeFileSync(path.join(source, `part-${i}.bin`), Buffer.alloc(8 << 20, i + 1));
    fs.mkdirSync(backup, { recursive: true });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('the button shows after the restart and the Trash job takes the copy', async () => {
    app = await launchApp({ home, picks: [source, backup] });
    await app.invoke('choose_folder', { kind: 'source' });
    await app.invoke('choose_folder', { kind: 'destination' });
    const record = path.join(app.dataDir, 'partial-target.json');
    // Each piece of the copy takes 3 ms longer: the copy surely still runs
    // when the program is killed.
    const release = await slowSystemCalls(app, ['copy_file_range'], 3000);
    try {
      await app.invoke('start_move', {});
      const deadline = Date.now() + 60000;
      while (!(fs.existsSync(record) && fs.existsSync(target) && fs.readdirSync(target).length > 0)) {
        assert.ok(Date.now() < deadline, 'the copy never started');
        await sleep(20);
      }
    } finally {
      // strace lets go first (a killed tracee can keep it waiting); the
      // copy and the hashing after it still take far longer than the kill.
      await release();
    }
    app.process.kill('SIGKILL');
    await app.close();
    assert.ok(fs.existsSync(target), 'the killed relocation left its copy');
    assert.equal(JSON.parse(fs.readFileSync(record, 'utf8')).target_text, target);

    app = await launchApp({ home });
    const p = app.page;
    await p.waitForFunction(() => view.snapshot !== null, { polling: 50 });
    assert.equal(await p.evaluate(() => view.snapshot.history[0].status), 'interrupted');
    await clickNav(p, '复制搬迁');
    await p.waitForSelector('#discard-partial:not([hidden])');
    assert.equal(await isDisabled(p, '#discard-partial-button'), false);
    await p.click('#discard-partial-button');
    await waitForText(p, '#job-notice-region', '移入废纸篓：已完成。任务完成');
    assert.equal(fs.existsSync(target), false);
    assert.deepEqual(fs.readdirSync(path.join(home, '.local', 'share', 'Trash', 'files')), ['Big']);
    assert.equal(fs.existsSync(record), false);
    assert.equal(fs.readdirSync(source).length, 8);
    await p.waitForSelector('#discard-partial[hidden]');
  });
});

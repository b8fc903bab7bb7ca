// The way back from a relocation that did not pass, driven through the real
// program: the relocation page offers "把部分副本移到废纸篓" only after such
// a relocation; the button moves exactly the created folder into the Trash
// as a Trash job, after which the same relocation can be started again.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir } from './harness.mjs';
import { clickNav, isDisabled, isShown, textOf, waitForText } from './page_helpers.mjs';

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

// The "撤销" button of the last Trash job, driven through the real program:
// it shows on the finished Trash notice and in that job's history entry,
// moves the files back, and goes away once everything is back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir } from './harness.mjs';
import { clickNav, isDisabled, textOf, waitForText } from './page_helpers.mjs';

async function undoButtons(page, selector) {
  return page.$$eval(`${selector} button.undo-trash`, (buttons) => buttons.map((b) => ({ text: b.textContent, disabled: b.disabled })));
}

async function tick(page, name) {
  const box = await page.$(`#inventory-rows input[aria-label="选择 ${name}"]`);
  assert.ok(box, `row of ${name} is shown`);
  await box.click();
}

describe('undo of the last Trash job', () => {
  let app;
  let base;
  let home;
  let downloads;

  before(async () => {
    base = makeTempDir('roomwise-undo-');
    home = path.join(base, 'user');
    downloads = path.join(home, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    fs.writeFileSync(path.join(downloads, 'big.iso'), 'i'.repeat(5000));
    fs.writeFileSync(path.join(downloads, 'movie.mkv'), 'm'.repeat(3000));
    fs.writeFileSync(path.join(downloads, 'keep.txt'), 'k'.repeat(100));
    app = await launchApp({ home, picks: [downloads, downloads] });
    await waitForText(app.page, '#fig-files', '—');
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('the notice and the history entry offer 撤销, which puts the files back', async () => {
    const page = app.page;
    await page.click('#choose-scan');
    await waitForText(page, '#scan-root', downloads);
    await page.click('#start-scan');
    await waitForText(page, '#job-notice-region', '文件扫描：已完成。任务完成');
    assert.deepEqual(await undoButtons(page, '#job-notice-region'), [], 'no undo after a scan');
    await tick(page, 'big.iso');
    await tick(page, 'movie.mkv');
    await page.click('#open-trash');
    await page.click('#trash-confirm');
    await waitForText(page, '#job-notice-region', '移入废纸篓：已完成。任务完成');
    await page.waitForSelector('#job-notice-region button.undo-trash');
    assert.deepEqual(await undoButtons(page, '#job-notice-region'), [{ text: '撤销', disabled: false }]);
    const trash = path.join(home, '.local', 'share', 'Trash');
    assert.deepEqual(fs.readdirSync(path.join(trash, 'files')).sort(), ['big.iso', 'movie.mkv']);
    assert.equal(fs.existsSync(path.join(downloads, 'big.iso')), false);

    // The history: only the Trash entry has the button.
    await clickNav(page, '操作记录');
    const entries = await page.$$eval('#history-list details', (list) => list.map((d) => ({
      kind: d.querySelector('.entry-kind').textContent,
      undo: d.querySelectorAll('.entry-body > button.undo-trash').length,
    })));
    assert.deepEqual(entries, [{ kind: '移入废纸篓', undo: 1 }, { kind: '文件扫描', undo: 0 }]);

    await page.click('#history-list details summary');
    await page.click('#history-list details .entry-body > button.undo-trash');
    await page.waitForFunction(() => {
      const job = view.snapshot && view.snapshot.job;
      return job && job.result && job.result.undo === true && job.status !== 'running';
    }, { polling: 50, timeout: 60000 });
    await waitForText(page, '#job-notice-region', '移入废纸篓：已完成。任务完成');
    const sent = await page.evaluate(() => view.snapshot.job.result);
    assert.deepEqual(sent.moved, [path.join(downloads, 'movie.mkv'), path.join(downloads, 'big.iso')]);
    assert.equal(fs.readFileSync(path.join(downloads, 'big.iso'), 'utf8'), 'i'.repeat(5000));
    assert.equal(fs.readFileSync(path.join(downloads, 'movie.mkv'), 'utf8'), 'm'.repeat(3000));
    assert.deepEqual(fs.readdirSync(path.join(trash, 'files')), []);
    assert.deepEqual(fs.readdirSync(path.join(trash, 'info')), []);

    // Everything is back: no button anywhere any more.
    await page.waitForFunction(() => document.querySelectorAll('button.undo-trash').length === 0, { polling: 50, timeout: 10000 });
    const after = await page.$$eval('#history-list details', (list) => list.map((d) => d.querySelector('.entry-kind').textContent));
    assert.deepEqual(after, ['移入废纸篓', '移入废纸篓', '文件扫描']);
  });

  test('a taken place leaves the file in the Trash and the button for another try', async () => {
    const page = app.page;
    await clickNav(page, '扫描与整理');
    await page.click('#choose-scan');
    await page.click('#start-scan');
    await waitForText(page, '#job-notice-region', '文件扫描：已完成。任务完成');
    await tick(page, 'big.iso');
    await page.click('#open-trash');
    await page.click('#trash-confirm');
    await page.waitForSelector('#job-notice-region button.undo-trash');
    fs.writeFileSync(path.join(downloads, 'big.iso'), 'someone else');

    await page.click('#job-notice-region button.undo-trash');
    await waitForText(page, '#job-notice-region', '移入废纸篓：部分完成');
    const result = await page.evaluate(() => view.snapshot.job.result);
    assert.deepEqual(result.errors, [`${path.join(downloads, 'big.iso')}: 原位置已被占用，未移回`]);
    assert.equal(fs.readFileSync(path.join(downloads, 'big.iso'), 'utf8'), 'someone else');
    // The Trash job's entry still offers the undo.
    await clickNav(page, '操作记录');
    await page.waitForFunction(() => document.querySelectorAll('#history-list .entry-body > button.undo-trash').length === 1,
      { polling: 50, timeout: 10000 });
    assert.equal(await isDisabled(page, '#history-list .entry-body > button.undo-trash'), false);
    assert.equal(await textOf(page, '#history-list .entry-body > button.undo-trash'), '撤销');
  });
});

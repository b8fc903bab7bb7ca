// Copy-relocation from the window, cancelling long jobs from the banner, and
// the lock that keeps controls disabled while work is under way; driven
// through the real program.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir, slowSystemCalls } from './harness.mjs';
import { clickNav, isDisabled, isShown, screenshots, sleep, textOf, waitForText } from './page_helpers.mjs';

async function waitUntilIdle(page) {
  await page.waitForFunction(() => !view.busy, { polling: 50, timeout: 60000 });
}

// Every entry below a folder: type, permission bits, content digest or link
// target. Two trees with the same description hold the same data.
function describeTree(root) {
  const out = {};
  const stack = [''];
  while (stack.length) {
    const rel = stack.pop();
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const relPath = path.join(rel, name);
      const full = path.join(root, relPath);
      const st = fs.lstatSync(full);
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isSymbolicLink()) out[relPath] = `link ${fs.readlinkSync(full)}`;
      else if (st.isDirectory()) {
        out[relPath] = `dir ${mode}`;
        stack.push(relPath);
      } else {
        const digest = crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex');
        out[relPath] = `file ${mode} ${st.size} ${digest} ${Math.trunc(st.mtimeMs)}`;
      }
    }
  }
  return out;
}

// Records the running-job banner as it changes, so short phases are not
// missed between two looks from the test.
async function recordBanner(page) {
  await page.evaluate(() => {
    window.bannerLog = [];
    const banner = document.querySelector('#job-banner');
    const note = () => {
      if (banner.hidden) return;
      const progress = document.querySelector('#banner-progress');
      window.bannerLog.push({
        title: document.querySelector('#banner-title').textContent,
        counts: document.querySelector('#banner-counts').textContent,
        path: document.querySelector('#banner-path').textContent,
        progress: progress.hidden ? null : Number(progress.getAttribute('aria-valuenow')),
        cancel: banner.querySelector('button').disabled,
      });
    };
    window.bannerObserver?.disconnect();
    window.bannerObserver = new MutationObserver(note);
    window.bannerObserver.observe(banner, { subtree: true, childList: true, characterData: true, attributes: true });
    note();
  });
}

async function bannerLog(page) {
  return page.evaluate(() => window.bannerLog);
}

// A file of `size` bytes that is cheap to make but not all zeros.
function writeFilled(file, size, seed) {
  const chunk = Buffer.alloc(Math.min(size, 8 << 20), seed);
  const fd = fs.openSync(file, 'w');
  for (let written = 0; written < size; written += chunk.length) {
    fs.writeSync(fd, chunk, 0, Math.min(chunk.length, size - written));
  }
  fs.closeSync(fd);
}

describe('copy-relocation', () => {
  let app;
  let base;
  let home;
  let source;
  let tool;
  let backup;
  let other;

  before(async () => {
    base = makeTempDir('roomwise-journey-');
    home = path.join(base, 'user');
    source = path.join(home, 'Projects', 'demo');
    tool = path.join(home, 'Projects', 'tool');
    backup = path.join(home, 'Backup');
    other = path.join(home, 'Elsewhere');
    fs.mkdirSync(path.join(source, 'src'), { recursive: true });
    fs.mkdirSync(path.join(source, 'data', 'deep', 'deeper'), { recursive: true });
    fs.mkdirSync(path.join(source, 'empty'));
    fs.writeFileSync(path.join(source, 'src', 'main.c'), 'int main(void) { return 0; }\n');
    fs.writeFileSync(path.join(source, 'data', 'deep', 'deeper', 'notes.txt'), '你好\n'.repeat(100));
    fs.chmodSync(path.join(source, 'data', 'deep', 'deeper', 'notes.txt'), 0o600);
    fs.symlinkSync('src/main.c', path.join(source, 'main-link'));
    // Large enough for the copy to be seen in the banner.
    for (let i = 0; i < 6; i++) writeFilled(path.join(source, 'data', `blob-${i}.bin`), 48 << 20, i + 1);
    fs.mkdirSync(tool, { recursive: true });
    fs.writeFileSync(path.join(tool, 'run.sh'), '#!/bin/sh\necho hi\n', { mode: 0o755 });
    fs.mkdirSync(backup);
    fs.mkdirSync(other);
    app = await launchApp({ home, picks: [source, backup], timeoutMs: 180000 });
    await page().waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  function page() {
    return app.page;
  }

  test('choosing the folders and checking a plan that is ready', async () => {
    const p = page();
    await clickNav(p, '复制搬迁');
    assert.equal(await isDisabled(p, '#check-plan'), true);
    await p.click('#choose-source');
    await waitForText(p, '#move-source', source);
    await waitUntilIdle(p);
    // Source chosen, destination not.
    assert.equal(await isDisabled(p, '#check-plan'), true);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', backup);
    await waitUntilIdle(p);
    assert.equal(await isDisabled(p, '#check-plan'), false);

    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    const plan = await p.evaluate(() => ({
      paths: document.querySelector('#plan-paths').innerText,
      files: document.querySelector('#plan-files').textContent,
      bytes: document.querySelector('#plan-bytes').textContent,
      free: document.querySelector('#plan-free').textContent,
      problems: [...document.querySelectorAll('#plan-problems p')].map((n) => n.textContent),
      info: document.querySelector('#plan-card .notice.info').textContent,
      confirm: document.querySelector('#open-move').disabled,
    }));
    assert.equal(plan.paths, `${source}\n→ ${path.join(backup, 'demo')}`);
    // main.c, notes.txt, six blobs and the link.
    assert.equal(plan.files, '9 个文件');
    assert.equal(plan.bytes, '288.0 MB');
    assert.match(plan.free, /^目标可用：\d+\.\d (KB|MB|GB|TB)$/);
    assert.deepEqual(plan.problems, []);
    assert.equal(plan.info, '先复制并比对内容，再修复支持的路径引用。本版不运行用户脚本、不删除源目录。没有入口的普通资料不代表已通过“运行验证”。');
    assert.equal(plan.confirm, false);
    await screenshots(app, 'move-plan-ready');
  });

  test('the relocation dialog, the banner phases and the completed report', async () => {
    const p = page();
    const before = describeTree(source);
    await p.click('#open-move');
    const dialog = await p.$eval('#move-dialog', (node) => ({
      role: node.getAttribute('role'),
      modal: node.getAttribute('aria-modal'),
      label: node.getAttribute('aria-label'),
      text: node.innerText,
      focusedButton: document.activeElement.tagName === 'BUTTON',
      focusInside: node.contains(document.activeElement),
    }));
    assert.deepEqual(
      [dialog.role, dialog.modal, dialog.label, dialog.focusedButton, dialog.focusInside],
      ['dialog', 'true', '确认复制搬迁', false, true]);
    for (const line of ['开始复制搬迁？', '源目录会保留。目标已存在时将拒绝操作。复制过程中请保持磁盘连接并停止修改源文件。',
      path.join(backup, 'demo'), '返回检查', '开始复制']) {
      assert.ok(dialog.text.includes(line), `dialog shows ${line}`);
    }
    await screenshots(app, 'move-dialog');
    // Escape does not close this dialog.
    await p.keyboard.press('Escape');
    assert.equal(await isShown(p, '#move-dialog'), true);

    await recordBanner(p);
    await p.click('#move-confirm');
    assert.equal(await isShown(p, '#move-dialog'), false);
    assert.equal(await isShown(p, '#plan-card'), false, 'the plan is cleared on start');
    await waitForText(p, '#banner-title', '复制搬迁 · ');
    await screenshots(app, 'move-running');
    await waitForText(p, '#job-notice-region', '复制搬迁：已完成。任务完成', 120000);

    const log = await bannerLog(p);
    const titles = [...new Set(log.map((entry) => entry.title))];
    assert.ok(titles.length > 0, 'the banner was shown');
    for (const title of titles) {
      assert.ok(['复制搬迁 · 准备中', '复制搬迁 · 内容比对中', '复制搬迁 · 复制中', '复制搬迁 · 修复引用中', '复制搬迁 · 路径验证中']
        .includes(title), `known phase: ${title}`);
    }
    for (const entry of log) {
      assert.equal(entry.cancel, false, '取消任务 is never disabled');
      assert.match(entry.counts, /^[\d,]+ 个文件 · \d+(\.\d)? (B|KB|MB|GB|TB)$/);
      if (entry.title === '复制搬迁 · 复制中') {
        assert.ok(entry.progress !== null && entry.progress >= 0 && entry.progress <= 100, 'copying shows its progress');
      } else if (entry.title === '复制搬迁 · 内容比对中') {
        // Hashing shows its progress too (from job_progress), once known.
        assert.ok(entry.progress === null || (entry.progress >= 0 && entry.progress <= 100), 'hashing progress');
      } else {
        assert.equal(entry.progress, null, `no progress bar during ${entry.title}`);
      }
    }

    // The copy equals the source, which is untouched.
    assert.deepEqual(describeTree(source), before);
    assert.deepEqual(describeTree(path.join(backup, 'demo')), before);

    await p.$$eval('#job-notice-region button', (buttons) => buttons[0].click());
    assert.equal(await textOf(p, '#crumb-page'), '操作记录');
    await p.click('#history-list details summary');
    const entry = await p.$eval('#history-list details', (d) => ({
      kind: d.querySelector('.entry-kind').textContent,
      status: d.querySelector('.entry-status').textContent,
      message: d.querySelector('.entry-message').textContent,
      result: d.querySelector('.entry-result').textContent,
    }));
    assert.deepEqual([entry.kind, entry.status, entry.message], ['复制搬迁', '已完成', '任务完成']);
    const report = JSON.parse(entry.result);
    assert.deepEqual(Object.keys(report), ['content_verified', 'copied_bytes', 'copied_files', 'fixed', 'pre_existing',
      'problems', 'source', 'source_removed', 'target', 'verify']);
    assert.equal(report.content_verified, true);
    assert.equal(report.source_removed, false);
    assert.equal(report.copied_files, 9);
    assert.deepEqual(report.problems, []);
    assert.equal(report.target, path.join(backup, 'demo'));
    await screenshots(app, 'move-history');
  });

  test('a plan whose target exists is not ready and says why', async () => {
    const p = page();
    await clickNav(p, '复制搬迁');
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '预检未通过');
    const problems = await p.$$eval('#plan-problems p', (nodes) => nodes.map((n) => [n.textContent, getComputedStyle(n).color]));
    assert.deepEqual(problems, [['target already exists; refusing to overwrite', 'rgb(164, 80, 59)']]);
    assert.equal(await isDisabled(p, '#open-move'), true);
    await screenshots(app, 'move-plan-refused');
  });

  test('a script pointing outside the tree is reported as a blocking reference', async () => {
    const p = page();
    app.addPicks(tool, other);
    await p.click('#choose-source');
    await waitForText(p, '#move-source', tool);
    await waitUntilIdle(p);
    assert.equal(await isShown(p, '#plan-card'), false);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    const problems = await p.$$eval('#plan-problems p', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(problems, ['发现 1 个外部引用；副本可能无法通过路径验证。源目录将保留。']);
    assert.equal(await isDisabled(p, '#open-move'), false, 'blocking references do not stop a ready plan');

    // Another destination drops the plan until it is checked again.
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', other);
    await waitUntilIdle(p);
    assert.equal(await isShown(p, '#plan-card'), false);
  });

  test('a copy that fails its path verification is reported as failed, in the error colours', async () => {
    const p = page();
    const before = describeTree(tool);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    await p.click('#open-move');
    // Blocking references: the start takes a second confirmation.
    await p.click('#move-blocking-ack');
    await p.click('#move-confirm');
    await waitForText(p, '#job-notice-region', '复制搬迁：失败。搬迁副本验证未通过，源目录保留。');
    const notice = await p.$eval('#job-notice-region .notice', (n) => ({
      text: n.querySelector('.notice-text').textContent,
      raw: n.querySelector('.raw-report pre').textContent,
      colour: getComputedStyle(n).color,
      background: getComputedStyle(n).backgroundColor,
    }));
    assert.equal(notice.colour, 'rgb(154, 79, 59)');
    assert.equal(notice.background, 'rgb(255, 243, 238)');
    // The notice shows a summary; the report itself is behind "原始报告".
    assert.equal(notice.text, '复制搬迁：失败。搬迁副本验证未通过，源目录保留。');
    const report = JSON.parse(notice.raw);
    assert.deepEqual(report.problems, ['reference verification failed; source preserved']);
    assert.equal(report.pre_existing.length, 1);
    assert.deepEqual(describeTree(tool), before);
    await screenshots(app, 'move-failed');

    await clickNav(p, '操作记录');
    const first = await p.$eval('#history-list details', (d) => [
      d.querySelector('.entry-status').textContent,
      getComputedStyle(d.querySelector('.entry-status')).color,
      d.querySelector('.entry-result').textContent,
    ]);
    assert.deepEqual(first, ['失败', 'rgb(164, 80, 59)', '没有结果报告。中断搬迁后请检查部分目标副本。']);
  });
});

describe('cancelling long jobs from the banner', () => {
  let app;
  let base;
  let home;
  let many;
  let big;
  let backup;

  before(async () => {
    base = makeTempDir('roomwise-journey-');
    home = path.join(base, 'user');
    many = path.join(home, 'Many');
    big = path.join(home, 'Big');
    backup = path.join(home, 'Backup');
    for (let d = 0; d < 150; d++) {
      const dir = path.join(many, `d${d}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let i = 0; i < 1000; i++) fs.writeFileSync(path.join(dir, `f${i}.txt`), '');
    }
    fs.mkdirSync(big, { recursive: true });
    for (let i = 0; i < 16; i++) writeFilled(path.join(big, `part-${i}.bin`), 64 << 20, i + 1);
    fs.mkdirSync(backup);
    app = await launchApp({ home, picks: [many, big, backup], timeoutMs: 180000 });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('a long scan stops when 取消任务 is pressed', async () => {
    const p = app.page;
    await p.click('#choose-scan');
    await waitForText(p, '#scan-root', many);
    await waitUntilIdle(p);
    // Every file's status takes a millisecond longer: the walk of 150,000
    // files surely still runs when 取消任务 is pressed.
    const release = await slowSystemCalls(app, ['newfstatat'], 1000);
    try {
      await p.click('#start-scan');
      await waitForText(p, '#banner-title', '文件扫描 · ');
      assert.equal(await isDisabled(p, '#cancel-job'), false);
      await p.click('#cancel-job');
    } finally {
      await release();
    }
    await waitForText(p, '#job-notice-region', '文件扫描：已取消。scan cancelled');
    assert.equal(await isShown(p, '#job-banner'), false);
    assert.equal(await textOf(p, '#fig-files'), '—');
    const notice = await p.$eval('#job-notice-region .notice', (n) => getComputedStyle(n).color);
    assert.equal(notice, 'rgb(125, 82, 25)', 'a cancelled job is amber, not in the error colours');
  });

  test('a long copy stops when 取消任务 is pressed and the source stays', async () => {
    const p = app.page;
    const before = describeTree(big);
    await clickNav(p, '复制搬迁');
    await p.click('#choose-source');
    await waitForText(p, '#move-source', big);
    await waitUntilIdle(p);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', backup);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    // The copy phase can be shorter than the page's one-second poll; extra
    // snapshot requests let the banner follow it closely enough to press
    // 取消任务 while the copy runs.
    await p.evaluate(() => { window.fastPoll = setInterval(() => request_snapshot().catch(() => {}), 50); });
    // Each piece of the copy takes 3 ms longer, so the copy phase lasts
    // seconds whatever the disk: 取消任务 is surely pressed while it runs.
    const release = await slowSystemCalls(app, ['copy_file_range'], 3000);
    try {
      await p.click('#open-move');
      await p.click('#move-confirm');
      await waitForText(p, '#banner-title', '复制搬迁 · 复制中', 120000);
      const progress = await p.$eval('#banner-progress', (n) => ({ hidden: n.hidden, now: Number(n.getAttribute('aria-valuenow')) }));
      assert.equal(progress.hidden, false);
      assert.ok(progress.now >= 0 && progress.now < 100);
      await screenshots(app, 'move-copying');
      await p.click('#cancel-job');
    } finally {
      await release();
    }
    await waitForText(p, '#job-notice-region', '复制搬迁：已取消。cancelled; source preserved, partial target retained', 120000);
    await p.evaluate(() => clearInterval(window.fastPoll));
    assert.deepEqual(describeTree(big), before);
    // The partial target stays for the user to inspect.
    assert.ok(fs.existsSync(path.join(backup, 'Big')));
    await clickNav(p, '操作记录');
    const first = await p.$eval('#history-list details', (d) => [
      d.querySelector('.entry-kind').textContent,
      d.querySelector('.entry-status').textContent,
      d.querySelector('.entry-result').textContent,
    ]);
    assert.deepEqual(first, ['复制搬迁', '已取消', '没有结果报告。中断搬迁后请检查部分目标副本。']);
  });
});

describe('the lock while work is under way', () => {
  let app;
  let base;
  let home;
  let downloads;
  let source;
  let backup;

  const lockedControls = ['#choose-scan', '#start-scan', '#open-trash', '#choose-source', '#choose-destination', '#check-plan'];
  const freeControls = ['nav button', '#search', '[data-filter]', '#refresh-history', '#show-more'];

  async function states(page, selectors) {
    return page.evaluate((list) => Object.fromEntries(list.map((sel) => [sel,
      [...document.querySelectorAll(sel)].map((n) => n.disabled)])), selectors);
  }

  before(async () => {
    base = makeTempDir('roomwise-journey-');
    home = path.join(base, 'user');
    downloads = path.join(home, 'Downloads');
    source = path.join(home, 'Projects', 'heavy');
    backup = path.join(home, 'Backup');
    fs.mkdirSync(downloads, { recursive: true });
    for (let i = 0; i < 250; i++) fs.writeFileSync(path.join(downloads, `file-${i}.zip`), Buffer.alloc(1000 + i));
    fs.mkdirSync(source, { recursive: true });
    for (let i = 0; i < 12; i++) writeFilled(path.join(source, `part-${i}.bin`), 64 << 20, i + 1);
    fs.mkdirSync(backup);
    app = await launchApp({ home, picks: [downloads, source, backup], timeoutMs: 180000 });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('a command in flight locks the page even with no job running', async () => {
    const p = app.page;
    await p.click('#choose-scan');
    await waitForText(p, '#scan-root', downloads);
    await waitUntilIdle(p);
    // Hold start_scan back on its way to the shell, so it stays in flight.
    await p.evaluate(() => {
      const original = invoke;
      window.snapshotsSent = 0;
      window.releaseScan = null;
      const gate = new Promise((resolve) => { window.releaseScan = resolve; });
      // eslint-disable-next-line no-global-assign
      invoke = (cmd, args) => {
        if (cmd === 'snapshot') window.snapshotsSent += 1;
        if (cmd === 'start_scan') return gate.then(() => original(cmd, args));
        return original(cmd, args);
      };
    });
    await p.click('#start-scan');
    const job = await app.invoke('snapshot');
    assert.notEqual(job.job.status, 'running');
    const locked = await states(p, lockedControls);
    for (const sel of lockedControls) assert.deepEqual(locked[sel], [true], `${sel} is locked`);
    const free = await states(p, ['nav button', '#search', '[data-filter]', '#refresh-history']);
    for (const [sel, list] of Object.entries(free)) assert.ok(list.every((d) => d === false), `${sel} stays usable`);
    // Polls go on while the command is held.
    const sent = await p.evaluate(() => window.snapshotsSent);
    await sleep(2200);
    assert.ok((await p.evaluate(() => window.snapshotsSent)) >= sent + 2, 'polling continues');
    await p.evaluate(() => window.releaseScan());
    await waitForText(p, '#job-notice-region', '文件扫描：已完成。任务完成');
    await waitUntilIdle(p);
    assert.equal(await isDisabled(p, '#start-scan'), false);
  });

  test('a running job locks the ticks, the Trash, the folder choices and the plan', async () => {
    const p = app.page;
    await p.$eval('#inventory-rows input', (box) => box.click());
    assert.equal(await isDisabled(p, '#open-trash'), false);
    await clickNav(p, '复制搬迁');
    await p.click('#choose-source');
    await waitForText(p, '#move-source', source);
    await waitUntilIdle(p);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', backup);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    // Each piece of the copy takes 3 ms longer: the job surely runs while
    // the locks are looked at.
    const release = await slowSystemCalls(app, ['copy_file_range'], 3000);
    try {
      await lockedWhileRunning(p);
    } finally {
      await release();
    }
    await waitForText(p, '#job-notice-region', '复制搬迁：已取消。', 120000);
    assert.equal(await isDisabled(p, '#choose-scan'), false);
  });

  async function lockedWhileRunning(p) {
    await p.click('#open-move');
    await p.click('#move-confirm');
    await waitUntilIdle(p);
    await waitForText(p, '#banner-title', '复制搬迁 · ');
    await clickNav(p, '扫描与整理');

    // The relocation began a new job: the tick is gone and everything that
    // starts work is locked, while looking around stays possible.
    assert.equal(await p.evaluate(() => view.busy), false);
    assert.equal(await textOf(p, '#selection-total'), '已选 0 个文件 · 0 B');
    const locked = await states(p, [...lockedControls, '#inventory-rows input']);
    for (const sel of lockedControls) assert.deepEqual(locked[sel], [true], `${sel} is locked`);
    assert.equal(locked['#inventory-rows input'].length, 200);
    assert.ok(locked['#inventory-rows input'].every((d) => d === true), 'check boxes are locked');
    const free = await states(p, freeControls);
    for (const [sel, list] of Object.entries(free)) assert.ok(list.every((d) => d === false), `${sel} stays usable`);
    assert.equal(await isDisabled(p, '#cancel-job'), false);
    await p.click('#show-more');
    assert.equal(await p.$$eval('#inventory-rows tr', (rows) => rows.length), 250);
    await p.type('#search', 'file-24');
    assert.ok((await p.$$eval('#inventory-rows tr', (rows) => rows.length)) > 0);
    await screenshots(app, 'scan-locked');
    await p.click('#cancel-job');
  }
});

// What a person reads on the page in each state, tried on the real program:
// summaries above the raw reports, plans that say what will happen, states
// that look different, progress figures while a copy runs, names that cannot
// reorder themselves, and accessibility checked with axe-core in every state.
// Screenshots of each state at 1180×790 and 940×680 go to the artifacts.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir, slowSystemCalls } from './harness.mjs';
import { clickNav, isDisabled, sleep, waitForText } from './page_helpers.mjs';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core in the page (evaluated over DevTools, so the page's own
// content-security policy is left as it is) and fails on any serious or
// critical finding.
async function assertAccessible(page, state) {
  await page.evaluate(axeSource);
  const findings = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
  });
  assert.deepEqual(findings, [], `axe-core findings in state "${state}"`);
}

// `focus`: the part of the page the state is about, scrolled to just below
// the header bar before each picture.
async function shoot(app, name, focus) {
  for (const [width, height] of [[1180, 790], [940, 680]]) {
    await app.page.setViewport({ width, height });
    if (focus) {
      await app.page.evaluate((sel) => {
        const node = document.querySelector(sel);
        if (!node) return;
        node.scrollIntoView({ block: 'start' });
        window.scrollBy(0, -document.querySelector('.topbar').getBoundingClientRect().height - 12);
      }, focus);
    }
    await app.screenshot(`readable-${name}-${width}x${height}`);
  }
  await app.page.setViewport({ width: 1180, height: 790 });
}

async function checkState(app, name, focus) {
  await assertAccessible(app.page, name);
  await shoot(app, name, focus);
}

async function waitUntilIdle(page) {
  await page.waitForFunction(() => !view.busy, { polling: 50, timeout: 60000 });
}

function writeFilled(file, size, seed) {
  const chunk = Buffer.alloc(Math.min(size, 8 << 20), seed);
  const fd = fs.openSync(file, 'w');
  for (let written = 0; written < size; written += chunk.length) {
    fs.writeSync(fd, chunk, 0, Math.min(chunk.length, size - written));
  }
  fs.closeSync(fd);
}

function noticeState(page) {
  return page.$eval('#job-notice-region .notice', (n) => ({
    classes: n.className,
    colour: getComputedStyle(n).color,
    background: getComputedStyle(n).backgroundColor,
    icon: n.querySelector(':scope > svg use').getAttribute('href'),
    text: n.querySelector('.notice-text').textContent,
    all: n.innerText,
  }));
}

// Records every drawn state of the running-job banner, so short phases are
// not missed between two looks from the test.
async function recordBanner(page) {
  await page.evaluate(() => {
    window.bannerLog = [];
    const banner = document.querySelector('#job-banner');
    const note = () => {
      if (banner.hidden) return;
      const progress = document.querySelector('#banner-progress');
      const current = document.querySelector('#banner-steps .step.current');
      window.bannerLog.push({
        title: document.querySelector('#banner-title').textContent,
        figures: document.querySelector('#banner-figures').textContent,
        step: current ? current.textContent : null,
        progress: progress.hidden ? null : Number(progress.getAttribute('aria-valuenow')),
        fill: progress.hidden ? null : parseFloat(document.querySelector('#banner-progress-fill').style.width),
        job: { ...view.snapshot.job, result: null },
      });
    };
    window.bannerObserver?.disconnect();
    window.bannerObserver = new MutationObserver(note);
    window.bannerObserver.observe(banner, { subtree: true, childList: true, characterData: true, attributes: true });
    note();
  });
}

const MiB = 1 << 20;

describe('relocation answers', () => {
  let app;
  let base;
  let home;
  let source;
  let backup;
  let small;
  let other;
  let smallMounted = false;

  before(async () => {
    base = makeTempDir('roomwise-readable-');
    home = path.join(base, 'user');
    source = path.join(home, 'Projects', 'proj');
    backup = path.join(home, 'Backup');
    small = path.join(home, 'Small');
    other = path.join(home, 'Other');
    fs.mkdirSync(path.join(source, 'bin'), { recursive: true });
    for (const dir of [backup, small, other]) fs.mkdirSync(dir, { recursive: true });
    // A script whose interpreter lies outside the tree: the copy can never
    // pass the path verification.
    fs.writeFileSync(path.join(source, 'run.sh'), '#!/bin/sh\necho hi\n', { mode: 0o755 });
    // Big enough for the hashing to be seen while it runs; the many small
    // files slow the copy down (each one is flushed to the disk on its own).
    for (let i = 0; i < 2; i++) writeFilled(path.join(source, 'bin', `blob-${i}.bin`), 64 * MiB, i + 1);
    fs.mkdirSync(path.join(source, 'small'));
    for (let i = 0; i < 16384; i++) fs.writeFileSync(path.join(source, 'small', `part-${i}.dat`), Buffer.alloc(4096, i % 250));
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=16m', 'tmpfs', small], { stdio: 'ignore' });
      smallMounted = true;
    } catch {
      smallMounted = false;
    }
    app = await launchApp({ home, picks: [source, backup], timeoutMs: 180000 });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    if (smallMounted) execFileSync('umount', [small]);
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('a plan with blocking references says the verification will fail and asks twice', async () => {
    const p = app.page;
    await clickNav(p, '复制搬迁');
    await p.click('#choose-source');
    await waitForText(p, '#move-source', source);
    await waitUntilIdle(p);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', backup);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    const plan = await p.evaluate(() => ({
      outcome: document.querySelector('#plan-outcome').textContent,
      problems: [...document.querySelectorAll('#plan-problems p')].map((n) => n.textContent),
      refs: [...document.querySelectorAll('#plan-problems .refs-list li')].map((n) => n.textContent),
      refsIsolated: [...document.querySelectorAll('#plan-problems .refs-list li bdi')].length,
      confirm: document.querySelector('#open-move').disabled,
    }));
    assert.match(plan.outcome, /路径验证一定不会通过/);
    assert.deepEqual(plan.problems, ['发现 1 个外部引用；副本可能无法通过路径验证。源目录将保留。']);
    assert.deepEqual(plan.refs, ['run.sh -> /bin/sh']);
    assert.equal(plan.refsIsolated, 1);
    assert.equal(plan.confirm, false);
    await checkState(app, 'plan-blocking', '#plan-card');

    await p.click('#open-move');
    assert.equal(await isDisabled(p, '#move-confirm'), true, 'the first confirmation is not enough');
    assert.match(await p.$eval('#move-blocking-text', (n) => n.textContent), /一定不会通过/);
    await checkState(app, 'dialog-blocking');
    // Going back forgets the acknowledgement.
    await p.click('#move-blocking-ack');
    assert.equal(await isDisabled(p, '#move-confirm'), false);
    await p.click('#move-back');
    await p.click('#open-move');
    assert.equal(await isDisabled(p, '#move-confirm'), true);
    assert.equal(await p.$eval('#move-blocking-ack', (n) => n.checked), false);
  });

  test('progress while copying and hashing: percent, bytes of total, speed, time left and the step', async () => {
    const p = app.page;
    await p.click('#move-blocking-ack');
    await recordBanner(p);
    await p.click('#move-confirm');
    await p.waitForFunction(() => view.snapshot.job.kind === 'move' && view.snapshot.job.status === 'running', { polling: 20 });
    await checkStateWhenCopying(app);
    await p.waitForFunction(() => view.snapshot.job.status === 'failed', { polling: 50, timeout: 300000 });
    const log = await p.evaluate(() => window.bannerLog);
    const total = 192 * MiB + 19;
    const copying = log.filter((e) => e.job.message === 'copying' && e.figures.includes('/'));
    assert.ok(copying.length >= 2, `the copy was seen with figures (${copying.length} times)`);
    for (const e of copying) {
      const m = e.figures.match(/^(\d+)% · ([\d.]+ [KMGT]?B) \/ 192\.0 MB/);
      assert.ok(m, `copy figures read "${e.figures}"`);
      // The bar and the percentage follow the job's own byte count.
      const expected = Math.floor((Math.min(e.job.bytes, total) / total) * 100);
      assert.equal(Number(m[1]), expected);
      assert.equal(e.progress, expected);
      assert.ok(Math.abs(e.fill - (Math.min(e.job.bytes, total) / total) * 100) < 0.11, `bar ${e.fill}`);
      assert.equal(e.step, '2复制');
    }
    assert.ok(copying.some((e) => /B\/s · 剩余约 /.test(e.figures)),
      `speed and time left were shown while copying: ${JSON.stringify(copying.map((e) => e.figures))}`);
    // Hashing: the job's counts read 0, the figures come from job_progress.
    const hashing = log.filter((e) => e.job.message === 'checking' && e.figures.includes('%'));
    assert.ok(hashing.length >= 1, 'the hashing was seen with figures');
    for (const e of hashing) {
      assert.match(e.figures, /^\d+% · [\d.]+ [KMGT]?B \/ (192\.0|384\.0) MB/);
      // Before the copy the source alone, after it source and copy.
      assert.equal(e.step, e.figures.includes('/ 192.0 MB') ? '1检查' : '3比对', e.figures);
    }
    assert.ok(hashing.some((e) => e.figures.includes('/ 384.0 MB') && e.step === '3比对'),
      'the comparison after the copy hashes source and copy: twice the plan');
  });

  async function checkStateWhenCopying(a) {
    const p = a.page;
    await p.waitForFunction(() => view.snapshot.job.message === 'copying' && /%/.test(document.querySelector('#banner-figures').textContent),
      { polling: 20, timeout: 120000 });
    await shoot(a, 'copying');
  }

  test('a failed relocation shows a summary, the raw report behind a disclosure, and can be dismissed', async () => {
    const p = app.page;
    await waitForText(p, '#job-notice-region', '复制搬迁：失败。搬迁副本验证未通过，源目录保留。');
    const notice = await noticeState(p);
    assert.equal(notice.text, '复制搬迁：失败。搬迁副本验证未通过，源目录保留。');
    assert.match(notice.classes, /state-failed/);
    assert.equal(notice.icon, '#i-alert');
    assert.equal(notice.colour, 'rgb(154, 79, 59)');
    assert.match(notice.all, /已复制 16,387 个文件，共 192\.0 MB，内容一致/);
    assert.match(notice.all, /路径验证未通过：1 项/);
    assert.match(notice.all, /run\.sh -> \/bin\/sh/);
    assert.match(notice.all, new RegExp(`副本位置：${path.join(backup, 'proj').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    // The raw report is there, closed, and is the report the job made.
    const raw = await p.$eval('#job-notice-region .raw-report', (d) => ({
      open: d.querySelector('button').getAttribute('aria-expanded') === 'true' || !d.querySelector('pre').hidden,
      title: d.querySelector('button').textContent, text: d.querySelector('pre').textContent,
    }));
    assert.equal(raw.open, false);
    assert.equal(raw.title, '原始报告');
    const report = JSON.parse(raw.text);
    assert.deepEqual(report.problems, ['reference verification failed; source preserved']);
    assert.deepEqual(report.pre_existing, ['run.sh -> /bin/sh']);
    await checkState(app, 'failed-relocation');
    await p.click('#job-notice-region .raw-report button');
    assert.equal(await p.$eval('#job-notice-region .raw-report pre', (n) => n.getClientRects().length > 0), true);
    await checkState(app, 'failed-relocation-raw');

    // "查看结果" opens the very entry.
    await p.$$eval('#job-notice-region button', (b) => b.find((x) => x.textContent === '查看结果').click());
    await p.waitForFunction(() => view.page === 'history', { polling: 20 });
    const opened = await p.$$eval('#history-list details', (list) => list.map((d) => d.open));
    assert.deepEqual(opened, [true]);
    const entry = await p.$eval('#history-list details', (d) => ({
      detail: d.querySelector('.entry-detail').textContent,
      body: d.querySelector('.entry-body').innerText,
      placeholder: d.querySelector('.entry-result').textContent,
    }));
    assert.equal(entry.detail, `${source} → ${path.join(backup, 'proj')} · 192.0 MB`);
    assert.match(entry.body, /路径验证未通过/);
    assert.equal(entry.placeholder, '没有结果报告。中断搬迁后请检查部分目标副本。');
    await checkState(app, 'history-failed-relocation');

    // Dismissed, it stays away across polls.
    await p.$$eval('#job-notice-region button', (b) => b.find((x) => x.textContent === '知道了').click());
    await sleep(1300);
    assert.equal(await p.$eval('#job-notice-region', (n) => n.textContent), '');
  });

  test('a plan refused for space shows what is needed against what is free', async (t) => {
    if (!smallMounted) {
      t.skip('cannot mount a small tmpfs here (needs root)');
      return;
    }
    const p = app.page;
    await clickNav(p, '复制搬迁');
    app.addPicks(small);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', small);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '预检未通过');
    const text = await p.$eval('#plan-problems .space-short', (n) => n.innerText);
    assert.match(text, /目标磁盘空间不足/);
    assert.match(text, /需要 256\.0 MB（文件 192\.0 MB \+ 保留 64\.0 MB），目标可用 16\.0 MB，还差 240\.0 MB。/);
    assert.match(text, /下一步：/);
    assert.match(await p.$eval('#plan-outcome', (n) => n.textContent), /不会复制任何文件/);
    assert.equal(await isDisabled(p, '#open-move'), true);
    await checkState(app, 'plan-no-space', '#plan-card');
  });

  test('a known problem text is explained beside the original', async () => {
    const p = app.page;
    app.addPicks(backup);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', backup);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-problems', 'target already exists');
    const item = await p.$eval('#plan-problems .problem-item', (n) => ({
      original: n.querySelector('p.problem').textContent,
      explain: n.querySelector('.explain').innerText,
    }));
    assert.equal(item.original, 'target already exists; refusing to overwrite');
    assert.match(item.explain, /目标位置已有同名的文件或文件夹/);
    assert.match(item.explain, /下一步：另选目标父文件夹/);
    await checkState(app, 'plan-target-exists', '#plan-card');
  });

  test('a cancelled copy is amber, with the Chinese meaning of the English message', async () => {
    const p = app.page;
    app.addPicks(other);
    await p.click('#choose-destination');
    await waitForText(p, '#move-destination', other);
    await waitUntilIdle(p);
    await p.click('#check-plan');
    await waitForText(p, '#plan-heading', '空间与路径预检通过');
    // Each piece of the copy takes 3 ms longer: 取消任务 is surely pressed
    // while the copy runs.
    const release = await slowSystemCalls(app, ['copy_file_range'], 3000);
    try {
      await p.click('#open-move');
      await p.click('#move-blocking-ack');
      await p.click('#move-confirm');
      await p.waitForFunction(() => view.snapshot.job.message === 'copying', { polling: 20, timeout: 120000 });
      await p.click('#cancel-job');
    } finally {
      await release();
    }
    await waitForText(p, '#job-notice-region', '复制搬迁：已取消。cancelled; source preserved, partial target retained', 120000);
    const notice = await noticeState(p);
    assert.match(notice.classes, /state-cancelled/);
    assert.equal(notice.icon, '#i-stop');
    assert.equal(notice.colour, 'rgb(125, 82, 25)');
    assert.equal(notice.background, 'rgb(255, 247, 234)');
    assert.match(notice.all, /已按你的要求取消。源目录没有改动，目标中可能留有部分副本。/);
    assert.match(notice.all, /下一步：/);
    await checkState(app, 'cancelled-copy');
  });
});

describe('scan and Trash answers', () => {
  let app;
  let base;
  let home;
  let downloads;
  const spoof = 'invoice\u202Evkm.exe';

  before(async () => {
    base = makeTempDir('roomwise-readable-');
    home = path.join(base, 'user');
    downloads = path.join(home, 'Downloads');
    const deep = path.join(downloads, 'projects', 'clients', 'acme-corporation', 'quarterly-reports', '2026');
    fs.mkdirSync(deep, { recursive: true });
    fs.writeFileSync(path.join(downloads, spoof), 'x'.repeat(5000));
    fs.writeFileSync(path.join(downloads, 'keep.zip'), 'z'.repeat(4000));
    fs.writeFileSync(path.join(downloads, 'movie.mp4'), 'm'.repeat(3000));
    fs.writeFileSync(path.join(deep, 'summary-of-the-year-final-version.pdf'), 'p'.repeat(2000));
    // Enough small files for a full 3000-item inventory.
    const many = path.join(downloads, 'many');
    fs.mkdirSync(many);
    for (let i = 0; i < 3100; i++) fs.writeFileSync(path.join(many, `f${i}.log`), 'l'.repeat(10 + (i % 500)));
    app = await launchApp({ home, picks: [downloads], timeoutMs: 180000 });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('the snapshot cost with 3000 items stays within the faster poll', async () => {
    const p = app.page;
    await p.click('#choose-scan');
    await waitForText(p, '#scan-root', downloads);
    await waitUntilIdle(p);
    await p.click('#start-scan');
    await waitForText(p, '#job-notice-region', '文件扫描：已完成。任务完成');
    const figures = await p.evaluate(async () => {
      const times = [];
      let size = 0;
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        // eslint-disable-next-line no-undef
        const snap = await invoke('snapshot', {});
        times.push(performance.now() - t0);
        size = snap.scan.items.length;
      }
      const t1 = performance.now();
      for (let i = 0; i < 20; i++) render();
      const drawMs = (performance.now() - t1) / 20;
      times.sort((a, b) => a - b);
      return { items: size, median: times[10], worst: times[19], drawMs, pollMs: POLL_RUNNING_MS };
    });
    console.log(`snapshot with ${figures.items} items: median ${figures.median.toFixed(1)} ms, worst ${figures.worst.toFixed(1)} ms, ` +
      `redraw ${figures.drawMs.toFixed(2)} ms; poll every ${figures.pollMs} ms while a job runs`);
    assert.equal(figures.items, 3000);
    // A poll must cost well under its interval, or the window would spend
    // its time polling.
    assert.ok(figures.median < figures.pollMs / 2, `median ${figures.median} ms`);
  });

  test('rows show paths below the folder with the ellipsis in the middle and names that cannot lie', async () => {
    const p = app.page;
    await p.type('#search', 'invoice');
    const spoofRow = await p.$eval('#inventory-rows tr', (row) => ({
      name: row.querySelector('.cell-name').textContent,
      marks: [...row.querySelectorAll('.cell-name .hidden-mark')].map((n) => n.textContent),
      isolated: row.querySelector('.cell-name bdi') !== null,
      title: row.querySelector('.cell-name').title,
      label: row.querySelector('input').getAttribute('aria-label'),
    }));
    assert.deepEqual(spoofRow, {
      name: 'invoice\\u202Evkm.exe', marks: ['\\u202E'], isolated: true,
      title: 'invoice\\u202Evkm.exe', label: '选择 invoice\\u202Evkm.exe',
    });
    await p.$eval('#search', (n) => { n.value = ''; });
    await p.type('#search', 'summary-of');
    const pdf = await p.$eval('#inventory-rows tr', (row) => ({
      head: row.querySelector('.mid-head').textContent,
      tail: row.querySelector('.mid-tail').textContent,
      title: row.querySelector('.cell-path').title,
      headCut: row.querySelector('.mid-head').scrollWidth > row.querySelector('.mid-head').clientWidth,
      tailWhole: row.querySelector('.mid-tail').scrollWidth <= row.querySelector('.mid-tail').clientWidth,
    }));
    assert.equal(pdf.head, 'projects/clients/acme-corporation/quarterly-reports/2026/');
    assert.equal(pdf.tail, 'summary-of-the-year-final-version.pdf');
    assert.equal(pdf.title, path.join(downloads, 'projects/clients/acme-corporation/quarterly-reports/2026/summary-of-the-year-final-version.pdf'));
    assert.equal(pdf.tailWhole, true, 'the part that tells files apart is never cut');
    // Focus on the row shows the full path.
    await p.focus('#inventory-rows tr input');
    const full = await p.$eval('#inventory-rows tr .cell-full', (n) => ({ shown: n.getClientRects().length > 0, text: n.textContent }));
    assert.deepEqual(full, { shown: true, text: pdf.title });
    await p.$eval('#search', (n) => { n.value = ''; n.dispatchEvent(new Event('input')); });
  });

  test('the table fills the window and the selection bar stays in view', async () => {
    const p = app.page;
    for (const [w, h] of [[1180, 790], [940, 680]]) {
      await p.setViewport({ width: w, height: h });
      // Scrolled so that the table starts below the header bar.
      await p.evaluate(() => {
        document.querySelector('#table-scroll').scrollIntoView({ block: 'start' });
        window.scrollBy(0, -document.querySelector('.topbar').getBoundingClientRect().height);
      });
      await sleep(100);
      const m = await p.evaluate(() => {
        const bar = document.querySelector('.selection-bar').getBoundingClientRect();
        const scroll = document.querySelector('#table-scroll').getBoundingClientRect();
        const head = document.querySelector('table.inventory thead').getBoundingClientRect();
        const row = document.querySelector('#inventory-rows tr').getBoundingClientRect();
        const top = Math.max(scroll.top + head.height, document.querySelector('.topbar').getBoundingClientRect().bottom);
        return { barBottom: bar.bottom, barTop: bar.top, rows: Math.floor((Math.min(scroll.bottom, bar.top) - top) / row.height) };
      });
      assert.ok(m.barBottom <= h + 1 && m.barTop >= 0, `selection bar in view at ${w}x${h}: ${JSON.stringify(m)}`);
      assert.ok(m.rows >= 6, `at least 6 rows visible at ${w}x${h}: ${m.rows}`);
      // Also at the top of the page, before any scrolling.
      await p.evaluate(() => window.scrollTo(0, 0));
      const top = await p.evaluate(() => document.querySelector('.selection-bar').getBoundingClientRect().bottom);
      assert.ok(top <= h + 1, `selection bar in view at the top at ${w}x${h}`);
    }
    await p.setViewport({ width: 1180, height: 790 });
    await checkState(app, 'inventory', '.filters');
  });

  test('only ticked, tick all shown (bounded) and a dialog listing names with sizes', async () => {
    const p = app.page;
    await p.click('[data-filter="视频"]');
    await p.click('#tick-shown');
    await p.click('[data-filter="全部"]');
    await p.type('#search', 'keep');
    await p.click('#tick-shown');
    await p.$eval('#search', (n) => { n.value = ''; n.dispatchEvent(new Event('input')); });
    await p.type('#search', 'invoice');
    await p.click('#tick-shown');
    await p.$eval('#search', (n) => { n.value = ''; n.dispatchEvent(new Event('input')); });
    assert.equal(await p.evaluate(() => view.selection.size), 3);
    await p.click('#only-ticked');
    const names = await p.$$eval('#inventory-rows tr .cell-name', (list) => list.map((n) => n.textContent));
    assert.deepEqual(names.sort(), ['invoice\\u202Evkm.exe', 'keep.zip', 'movie.mp4']);
    const ticked = await p.$eval('#inventory-rows tr.ticked td', (n) => getComputedStyle(n).backgroundColor);
    assert.equal(ticked, 'rgb(220, 236, 249)');
    await checkState(app, 'only-ticked', '.filters');
    await p.click('#only-ticked');

    await p.click('#open-trash');
    const dialog = await p.$$eval('#trash-names li', (list) => list.map((li) => [li.querySelector('.dialog-name').textContent, li.querySelector('.dialog-size').textContent]));
    assert.deepEqual(dialog, [['invoice\\u202Evkm.exe', '4.9 KB'], ['keep.zip', '3.9 KB'], ['movie.mp4', '2.9 KB']]);
    await checkState(app, 'trash-dialog');
    await p.keyboard.press('Escape');

    // Ticking everything stops at the 3000 files one Trash job takes.
    await p.click('#tick-shown');
    assert.equal(await p.evaluate(() => view.selection.size), 3000);
    assert.equal(await isDisabled(p, '#tick-shown'), true);
    await p.evaluate(() => { view.selection.clear(); render(); });
  });

  test('a partial Trash says what was moved and why the rest was not, without repeating itself', async () => {
    const p = app.page;
    await p.type('#search', 'invoice');
    await p.click('#tick-shown');
    await p.$eval('#search', (n) => { n.value = ''; n.dispatchEvent(new Event('input')); });
    await p.type('#search', 'keep');
    await p.click('#tick-shown');
    await p.$eval('#search', (n) => { n.value = ''; n.dispatchEvent(new Event('input')); });
    // Changed after the scan: the re-check refuses it.
    fs.writeFileSync(path.join(downloads, 'keep.zip'), 'changed');
    await p.click('#open-trash');
    await p.click('#trash-confirm');
    await waitForText(p, '#job-notice-region', '移入废纸篓：部分完成。');
    const notice = await noticeState(p);
    assert.equal(notice.text, '移入废纸篓：部分完成。请检查逐项结果并重新扫描');
    assert.match(notice.classes, /state-partial/);
    assert.equal(notice.icon, '#i-half');
    assert.equal(notice.colour, 'rgb(125, 82, 25)');
    await checkState(app, 'partial-trash');
    await p.$$eval('#job-notice-region button', (b) => b.find((x) => x.textContent === '查看结果').click());
    const entry = await p.$eval('#history-list details[open]', (d) => ({
      detail: d.querySelector('.entry-detail').textContent,
      summary: d.querySelector('.summary').innerText,
      marks: [...d.querySelectorAll('.summary .hidden-mark')].map((n) => n.textContent),
      raw: !d.querySelector('.raw-report pre').hidden,
    }));
    assert.equal(entry.detail, '1 个文件 · 4.9 KB · 1 个未移动');
    assert.match(entry.summary, /已移入废纸篓 1 \/ 2 个文件，共 4\.9 KB/);
    assert.match(entry.summary, /keep\.zip/);
    assert.match(entry.summary, /扫描后文件被修改过，为安全起见没有移动。/);
    assert.match(entry.summary, /下一步：重新扫描后再决定。/);
    assert.equal(entry.raw, false);
    // The scan's row names the folder it scanned (remembered when it began).
    const scanRow = await p.$eval('#history-list details.history-entry:nth-child(2) .entry-detail', (n) => n.textContent);
    assert.equal(scanRow, `文件夹 ${downloads} · 3,104 个文件 · 779.7 KB`);
    await checkState(app, 'history-partial-trash');
  });
});

describe('history of mixed jobs after a restart', () => {
  let app;
  let base;

  before(async () => {
    base = makeTempDir('roomwise-readable-');
    const home = path.join(base, 'user');
    const dataDir = path.join(home, '.local', 'share', 'ai.roomwise.beta');
    fs.mkdirSync(dataDir, { recursive: true });
    const moveReport = {
      content_verified: true, copied_bytes: 1288490188, copied_files: 2,
      fixed: { errors: [], rewritten: ['bin/run'] }, pre_existing: [], problems: [],
      source: '/home/u/proj', source_removed: false, target: '/media/ssd/proj',
      verify: { checked: 1, errors: [], outside: [], status: 'references_checked' },
    };
    const jobs = [
      { id: 1704067200000, kind: 'move', status: 'running', message: 'copying', files: 3, bytes: 4096, path: '/x', result: null },
      { id: 1704066000000, kind: 'move', status: 'completed', message: '任务完成', files: 2, bytes: 1288490188, path: '/media/ssd/proj', result: moveReport },
      { id: 1704064000000, kind: 'trash', status: 'completed', message: '任务完成', files: 2, bytes: 3072, path: '/home/u/b',
        result: { errors: [], logical_bytes: 3072, moved: ['/home/u/a', '/home/u/b'], note: '请在 Finder 废纸篓检查并按需拖回原目录；磁盘空间尚未保证释放。', partial: false } },
      { id: 1704062000000, kind: 'scan', status: 'completed', message: '任务完成', files: 10, bytes: 9628024832, path: '/home/u/Downloads/x',
        result: { bytes: 9628024832, files: 10, listed: 10, warnings: [] } },
      { id: 1704061000000, kind: 'scan', status: 'cancelled', message: 'scan cancelled', files: 5, bytes: 100, path: '', result: null },
      { id: 1704060000000, kind: 'move', status: 'failed', message: 'preflight refused: ["target already exists; refusing to overwrite"]; enough space: true', files: 0, bytes: 0, path: '', result: null },
    ];
    fs.writeFileSync(path.join(dataDir, 'history.json'), JSON.stringify(jobs, null, 2));
    app = await launchApp({ home, env: { TZ: 'Asia/Shanghai' } });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('rows tell jobs apart and each state has its own colour and icon', async () => {
    const p = app.page;
    await clickNav(p, '操作记录');
    const rows = await p.$$eval('#history-list details.history-entry', (list) => list.map((d) => {
      const status = d.querySelector('.entry-status');
      return {
        status: status.textContent,
        icon: status.querySelector('use').getAttribute('href'),
        colour: getComputedStyle(status).color,
        detail: d.querySelector('.entry-detail')?.textContent ?? '',
      };
    }));
    assert.deepEqual(rows, [
      { status: '已中断', icon: '#i-pause', colour: 'rgb(125, 82, 25)', detail: '' },
      { status: '已完成', icon: '#i-check', colour: 'rgb(46, 117, 102)', detail: '/home/u/proj → /media/ssd/proj · 1.2 GB' },
      { status: '已完成', icon: '#i-check', colour: 'rgb(46, 117, 102)', detail: '2 个文件 · 3.0 KB' },
      { status: '已完成', icon: '#i-check', colour: 'rgb(46, 117, 102)', detail: '10 个文件 · 9.0 GB' },
      { status: '已取消', icon: '#i-stop', colour: 'rgb(125, 82, 25)', detail: '' },
      { status: '失败', icon: '#i-alert', colour: 'rgb(164, 80, 59)', detail: '' },
    ]);
    for (const summary of await p.$$('#history-list details.history-entry > summary')) await summary.click();
    const bodies = await p.$$eval('#history-list details.history-entry .entry-body', (list) => list.map((b) => b.innerText));
    assert.match(bodies[0], /上次任务中断/);
    assert.match(bodies[1], /已复制 2 个文件，共 1\.2 GB，内容一致/);
    assert.match(bodies[1], /已把 1 个文件中的路径引用改为指向副本/);
    assert.match(bodies[1], /路径验证通过：检查了 1 个脚本/);
    assert.match(bodies[3], /扫描了 10 个文件，共 9\.0 GB/);
    assert.match(bodies[4], /扫描已按你的要求取消/);
    assert.match(bodies[5], /开始复制前再次预检没有通过/);
    assert.match(bodies[5], /target already exists; refusing to overwrite\n?目标位置已有同名的文件或文件夹/);
    await checkState(app, 'history-mixed');
  });
});

// What a user does on the first start, on the scan page and with the Trash,
// driven through the real program and its window.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir } from './harness.mjs';
import { clickNav, isDisabled, isShown, screenshots, sleep, textOf, waitForText } from './page_helpers.mjs';

// A home folder whose own path cannot match the search words used below, so
// that a hit can only come from the names the test created.
function makeHome(avoid = []) {
  for (;;) {
    const base = makeTempDir('roomwise-journey-');
    const home = path.join(base, 'user');
    if (avoid.every((word) => !home.toLowerCase().includes(word))) {
      fs.mkdirSync(home);
      return { base, home };
    }
    fs.rmSync(base, { recursive: true, force: true });
  }
}

async function rowNames(page) {
  return page.$$eval('#inventory-rows tr', (rows) => rows.map((row) => row.querySelector('.cell-name').textContent));
}

// Records every command the page sends, and can hold one back to keep it in
// flight.
async function spyCommands(page) {
  await page.evaluate(() => {
    if (window.commandSpy) return;
    const original = invoke;
    window.commandSpy = { calls: [] };
    // eslint-disable-next-line no-global-assign
    invoke = (cmd, args) => {
      window.commandSpy.calls.push({ cmd, args: args ?? {} });
      return original(cmd, args);
    };
  });
}

async function sentCommands(page) {
  // Reads of the page's state (the snapshot, the breakdown) are not actions.
  return page.evaluate(() => window.commandSpy.calls.filter((call) => call.cmd !== 'snapshot' && call.cmd !== 'breakdown'));
}

async function tick(page, name) {
  const box = await page.$(`#inventory-rows input[aria-label="选择 ${name}"]`);
  assert.ok(box, `row of ${name} is shown`);
  await box.click();
}

async function setFilter(page, name) {
  await page.click(`[data-filter="${name}"]`);
}

async function setSearch(page, text) {
  await page.$eval('#search', (node) => { node.value = ''; });
  await page.type('#search', text);
  if (text === '') await page.$eval('#search', (node) => node.dispatchEvent(new Event('input')));
}

describe('first start', () => {
  let app;
  let base;

  before(async () => {
    ({ base } = makeHome());
    const home = path.join(base, 'user');
    app = await launchApp({ home, env: { TZ: 'Asia/Shanghai' } });
    // The first snapshot has been drawn once the figures show their dashes.
    await waitForText(app.page, '#fig-files', '—');
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('the document, frame and policy', async () => {
    const doc = await app.page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      inline: [...document.scripts].filter((s) => !s.src).length,
      scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
      brand: document.querySelector('.brand').textContent.replace(/\s+/g, ' ').trim(),
      crumb: document.querySelector('.crumb').textContent,
      mode: document.querySelector('.mode').textContent.trim(),
      sidebar: document.querySelector('.sidebar').innerText,
      navCurrent: document.querySelector('nav [aria-current="page"]').textContent.trim(),
    }));
    assert.equal(doc.title, 'Roomwise AI Beta');
    assert.equal(doc.lang, 'zh-CN');
    assert.equal(doc.csp, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src 'none'");
    assert.equal(doc.inline, 0);
    assert.deepEqual(doc.scripts, ['/qwebchannel.js', '/d3-hierarchy.min.js', '/app.js']);
    assert.equal(doc.brand, 'Roomwise AI MAC 内测版 · 0.1.0');
    assert.equal(doc.crumb, 'Roomwise AI/扫描与整理');
    assert.equal(doc.mode, '本地模式');
    for (const line of ['空间工作台', '扫描与整理', '复制搬迁', '操作记录', 'AI 文件解释', '规划中 · 本版不调用在线 AI',
      '在你的 Mac 上处理', '扫描与整理均在本机进行。', '没有遥测，不上传文件。', 'BETA · 未公证']) {
      assert.ok(doc.sidebar.includes(line), `sidebar shows ${line}`);
    }
    assert.equal(doc.navCurrent, '扫描与整理');
  });

  test('the scan page starts empty, with dashes and no notices', async () => {
    const page = app.page;
    assert.equal(await textOf(page, '#page-heading'), '看清空间，再决定清理。');
    assert.equal(await textOf(page, '#page-lead'), '选择一个文件夹，查看文件占用。所有项目都由你手动选择。');
    assert.equal(await textOf(page, '#scan-root'), '从一个文件夹开始');
    assert.equal(await isDisabled(page, '#start-scan'), true);
    assert.equal(await isDisabled(page, '#choose-scan'), false);
    assert.equal(await textOf(page, '#fig-files'), '—');
    assert.equal(await textOf(page, '#fig-bytes'), '—');
    assert.equal(await page.$eval('#fig-selected', (n) => n.parentNode.textContent), '0个 · 0 B');
    assert.equal(await textOf(page, '#inventory-line'), '扫描后在这里逐项查看，没有默认勾选。');
    assert.equal(await isShown(page, '#inventory-empty'), true);
    assert.equal(await textOf(page, '#inventory-empty h3'), '你的文件，你来决定。');
    assert.equal(await isShown(page, '#inventory-table-area'), false);
    assert.equal(await page.$('details.warnings'), null);
    assert.equal(await textOf(page, '#selection-total'), '已选 0 个文件 · 0 B');
    assert.equal(await isDisabled(page, '#open-trash'), true);
    assert.equal(await textOf(page, '#error-region'), '');
    assert.equal(await isShown(page, '#job-banner'), false);
    assert.equal(await textOf(page, '#job-notice-region'), '');
    await screenshots(app, 'scan-empty');
  });

  test('the relocation and history pages start empty', async () => {
    const page = app.page;
    await clickNav(page, '复制搬迁');
    assert.equal(await textOf(page, '#crumb-page'), '复制搬迁');
    assert.equal(await textOf(page, '#page-heading'), '换个地方，保留原件。');
    assert.equal(await textOf(page, '#move-source'), '尚未选择');
    assert.equal(await textOf(page, '#move-destination'), '例如外置 SSD 内的 Projects 文件夹');
    assert.equal(await isDisabled(page, '#check-plan'), true);
    assert.equal(await isShown(page, '#plan-card'), false);
    await screenshots(app, 'move-empty');

    await clickNav(page, '操作记录');
    assert.equal(await textOf(page, '#page-heading'), '每一步，都有记录。');
    assert.equal(await page.$$eval('#history-list details', (n) => n.length), 0);
    assert.equal((await textOf(page, '#history-empty')).trim(), '完成扫描或操作后，记录会出现在这里。');
    await screenshots(app, 'history-empty');
    await clickNav(page, '扫描与整理');
  });

  test('the narrow layout narrows the sidebar and hides the title symbol', async () => {
    const page = app.page;
    const measure = () => page.evaluate(() => ({
      sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
      symbol: document.querySelector('.title-symbol').getClientRects().length > 0,
      heading: getComputedStyle(document.querySelector('#page-heading')).fontSize,
    }));
    await page.setViewport({ width: 1180, height: 790 });
    assert.deepEqual(await measure(), { sidebar: 222, symbol: true, heading: '27px' });
    await page.setViewport({ width: 1000, height: 700 });
    assert.deepEqual(await measure(), { sidebar: 192, symbol: false, heading: '24px' });
    await page.setViewport({ width: 1180, height: 790 });
  });

  test('the loader turns unless the system asks for reduced motion', async () => {
    const page = app.page;
    const animation = () => page.$eval('#job-banner .loader', (n) => [getComputedStyle(n).animationName, getComputedStyle(n).animationDuration]);
    assert.deepEqual(await animation(), ['spin', '1.4s']);
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
    assert.equal((await animation())[0], 'none');
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'no-preference' }]);
  });

  // Answers that real folders rarely produce (unreadable folders as root, a
  // free-space query that fails) are handed to the page's own drawing in one
  // synchronous step, so no poll can come in between.
  test('scan warnings, an unknown free space and blocking references are drawn as answered', async () => {
    const drawn = await app.page.evaluate(() => {
      const saved = { snapshot: view.snapshot, plan: view.plan };
      const warnings = Array.from({ length: 12 }, (_, i) => `/home/u/locked-${i}: Permission denied (os error 13)`);
      apply_snapshot({ ...view.snapshot, scan: { root: '/home/u', files: 0, bytes: 0, items: [], warnings, truncated: false } });
      const details = document.querySelector('details.warnings');
      const out = {
        summary: details.querySelector('summary').textContent,
        open: details.open,
        lines: details.querySelector('pre').textContent.split('\n').length,
        noMatch: document.querySelector('#no-match').getClientRects().length > 0,
      };
      view.plan = {
        ready: true,
        plan: { source: '/home/u/p', target: '/Volumes/SSD/p', files: 12345, bytes: 2048, target_free: null, problems: [], blocking: 2 },
      };
      render();
      out.free = document.querySelector('#plan-free').textContent;
      out.files = document.querySelector('#plan-files').textContent;
      out.problems = [...document.querySelectorAll('#plan-problems p')].map((n) => n.textContent);
      view.plan = saved.plan;
      apply_snapshot(saved.snapshot);
      out.after = document.querySelector('details.warnings');
      return out;
    });
    assert.deepEqual(drawn, {
      summary: '扫描提示 · 12 项',
      open: false,
      lines: 12,
      noMatch: true,
      free: '目标可用：未知',
      files: '12345 个文件',
      problems: ['发现 2 个外部引用；副本可能无法通过路径验证。源目录将保留。'],
      after: null,
    });
  });

  test('sizes, counts and dates are written as the page promises', async () => {
    // The size table is shared with the terminal's formatter test.
    const sizeCases = JSON.parse(fs.readFileSync(new URL('../fixtures/size_format.json', import.meta.url), 'utf8'));
    assert.ok(sizeCases.length > 0);
    const shown = await app.page.evaluate((sizes) => ({
      sizes: sizes.map(format_size),
      count: format_count(1234567),
      // 2023-11-14 22:13:20 UTC and 2024-01-01 00:00:00 UTC, seen from UTC+8.
      dates: [1700000000000, 1704067200000].map(format_date),
    }), sizeCases.map((c) => c.bytes));
    assert.deepEqual(shown.sizes.map((text, i) => `${sizeCases[i].bytes}: ${text}`),
      sizeCases.map((c) => `${c.bytes}: ${c.text}`));
    assert.equal(shown.count, '1,234,567');
    assert.deepEqual(shown.dates, ['2023/11/15 06:13:20', '2024/1/1 08:00:00']);
  });
});

// 440 bulk files and ten named ones; sizes are distinct so the order is fixed.
const named = [
  ['holiday.MP4', 3000000, '视频'],
  ['clip.mov', 2500000, '视频'],
  ['setup.dmg', 2000000, '安装文件'],
  ['backup.zip', 1200000, '压缩包'],
  ['report.pdf', 15000, '其他文件'],
  ['Archive/pdf-exports/summary.txt', 14000, '其他文件'],
  ['app.log', 13000, '日志'],
  ['server.log', 12000, '日志'],
  ['Notes.LOG', 11000, '日志'],
  ['readme.txt', 10000, '其他文件'],
];

function fillDownloads(dir) {
  fs.mkdirSync(path.join(dir, 'bulk'), { recursive: true });
  for (let i = 0; i < 440; i++) {
    const file = path.join(dir, 'bulk', `item-${String(i).padStart(3, '0')}.bin`);
    fs.writeFileSync(file, '');
    fs.truncateSync(file, 20000 + i * 7);
  }
  for (const [name, size] of named) {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '');
    fs.truncateSync(file, size);
  }
  // Neither counted nor listed.
  fs.writeFileSync(path.join(dir, '.hidden.mp4'), Buffer.alloc(4000000));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.writeFileSync(path.join(dir, 'node_modules', 'huge.zip'), Buffer.alloc(5000000));
  fs.symlinkSync(path.join(dir, 'holiday.MP4'), path.join(dir, 'link-to-holiday.mp4'));
}

describe('scan, pick and move to the Trash', () => {
  let app;
  let base;
  let home;
  let downloads;

  before(async () => {
    ({ base, home } = makeHome(['pdf', 'log', 'mp4']));
    downloads = path.join(home, 'Downloads');
    fillDownloads(downloads);
    app = await launchApp({ home, picks: [downloads] });
    await waitForText(app.page, '#fig-files', '—');
    await spyCommands(app.page);
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('choosing the folder and scanning it shows the inventory', async () => {
    const page = app.page;
    await page.click('#choose-scan');
    await waitForText(page, '#scan-root', downloads);
    assert.equal(await isDisabled(page, '#start-scan'), false);
    await page.click('#start-scan');
    await waitForText(page, '#job-notice-region', '文件扫描：已完成。任务完成');
    await waitForText(page, '#fig-files', '450');
    assert.equal(await textOf(page, '#fig-bytes'), '17.4 MB');
    assert.equal(await textOf(page, '#inventory-line'), '按大小排序，展示最大的 450 个文件；不会判断它们是否无用。');
    assert.equal(await isShown(page, '#inventory-empty'), false);
    assert.equal(await page.$('details.warnings'), null, 'no disclosure without warnings');
    assert.deepEqual(await sentCommands(page), [
      { cmd: 'choose_folder', args: { kind: 'scan' } },
      { cmd: 'start_scan', args: {} },
    ]);

    const names = await rowNames(page);
    assert.equal(names.length, 200);
    assert.deepEqual(names.slice(0, 5), ['holiday.MP4', 'clip.mov', 'setup.dmg', 'backup.zip', 'item-439.bin']);
    const first = await page.$eval('#inventory-rows tr', (row) => ({
      path: row.querySelector('.cell-path').textContent,
      tooltip: row.querySelector('.cell-path').title,
      category: row.cells[2].textContent,
      size: row.cells[3].textContent,
      label: row.querySelector('input').getAttribute('aria-label'),
    }));
    // Paths are shown below the scanned folder; the tooltip has the full path.
    assert.deepEqual(first, {
      path: 'holiday.MP4',
      tooltip: path.join(downloads, 'holiday.MP4'),
      category: '视频',
      size: '2.9 MB',
      label: '选择 holiday.MP4',
    });
    await screenshots(app, 'scan-inventory');
  });

  test('paging shows 200 more rows per click and filters start again at 200', async () => {
    const page = app.page;
    assert.equal(await textOf(page, '#show-more'), '再显示 200 个文件');
    await page.click('#show-more');
    assert.equal((await rowNames(page)).length, 400);
    await page.click('#show-more');
    const all = await rowNames(page);
    assert.equal(all.length, 450);
    assert.equal(all[449], 'readme.txt');
    assert.equal(await isShown(page, '#show-more'), false);

    await setFilter(page, '其他文件');
    assert.equal((await rowNames(page)).length, 200);
    assert.equal(await isShown(page, '#show-more'), true);
    await setFilter(page, '视频');
    assert.deepEqual(await rowNames(page), ['holiday.MP4', 'clip.mov']);
    assert.equal(await isShown(page, '#show-more'), false);
    await setFilter(page, '日志');
    assert.deepEqual(await rowNames(page), ['app.log', 'server.log', 'Notes.LOG']);
    assert.equal(await page.$eval('[data-filter="日志"]', (n) => n.getAttribute('aria-pressed')), 'true');
    await setFilter(page, '全部');
    assert.equal((await rowNames(page)).length, 200);
  });

  test('search ignores case and looks at names and paths', async () => {
    const page = app.page;
    await setSearch(page, 'PDF');
    assert.deepEqual(await rowNames(page), ['report.pdf', 'summary.txt']);
    await setSearch(page, 'nothing-like-this');
    assert.deepEqual(await rowNames(page), []);
    assert.equal(await isShown(page, '#no-match'), true);
    assert.equal(await textOf(page, '#no-match'), '没有匹配的文件');
    await setSearch(page, '');
    assert.equal((await rowNames(page)).length, 200);
    assert.equal(await isShown(page, '#no-match'), false);
  });

  test('ticks survive filters and searches and all count', async () => {
    const page = app.page;
    await setFilter(page, '视频');
    await tick(page, 'holiday.MP4');
    await setFilter(page, '日志');
    assert.deepEqual(await rowNames(page), ['app.log', 'server.log', 'Notes.LOG']);
    assert.equal(await textOf(page, '#fig-selected'), '1');
    assert.equal(await textOf(page, '#fig-selected-size'), '个 · 2.9 MB');
    await tick(page, 'server.log');
    await tick(page, 'app.log');
    await setFilter(page, '全部');
    await tick(page, 'setup.dmg');
    await tick(page, 'backup.zip');
    await tick(page, 'clip.mov');
    await setSearch(page, 'report');
    await tick(page, 'report.pdf');
    await setSearch(page, '');
    assert.equal(await textOf(page, '#selection-total'), '已选 7 个文件 · 8.3 MB');
    assert.equal(await page.$$eval('#inventory-rows tr.ticked', (rows) => rows.length), 4, 'four of the ticked rows are among the first 200');
    const tinted = await page.$eval('#inventory-rows tr.ticked td', (td) => getComputedStyle(td).backgroundColor);
    assert.equal(tinted, 'rgb(220, 236, 249)');
    assert.equal(await page.$('#inventory-rows input[aria-label="选择 readme.txt"]'), null, 'only the first 200 rows are drawn');
    // A second click on the same box takes the tick back.
    await tick(page, 'setup.dmg');
    assert.equal(await textOf(page, '#fig-selected'), '6');
    await tick(page, 'setup.dmg');
    assert.equal(await textOf(page, '#fig-selected'), '7');
    assert.equal(await isDisabled(page, '#open-trash'), false);
  });

  test('the Trash dialog lists five names, closes on Escape and sends nothing', async () => {
    const page = app.page;
    const before = (await sentCommands(page)).length;
    await page.click('#open-trash');
    const dialog = await page.$eval('#trash-dialog', (node) => ({
      shown: node.getClientRects().length > 0,
      role: node.getAttribute('role'),
      modal: node.getAttribute('aria-modal'),
      label: node.getAttribute('aria-label'),
      text: node.innerText,
      focused: document.activeElement.textContent,
      names: [...document.querySelectorAll('#trash-names li')].map((li) => [li.querySelector('.dialog-name').textContent, li.querySelector('.dialog-size').textContent]),
      summary: document.querySelector('#trash-summary').textContent,
    }));
    assert.deepEqual(
      { shown: dialog.shown, role: dialog.role, modal: dialog.modal, label: dialog.label, focused: dialog.focused },
      { shown: true, role: 'dialog', modal: 'true', label: '确认移入废纸篓', focused: '返回检查' });
    assert.equal(dialog.summary, '已选择 7 个文件，逻辑大小 8.3 MB。文件不会永久删除，可从 Finder 废纸篓拖回原目录。');
    // Every ticked name with its size, in a scrolling list (inventory order).
    assert.deepEqual(dialog.names, [['holiday.MP4', '2.9 MB'], ['clip.mov', '2.4 MB'], ['setup.dmg', '1.9 MB'], ['backup.zip', '1.1 MB'],
      ['report.pdf', '14.6 KB'], ['app.log', '12.7 KB'], ['server.log', '11.7 KB']]);
    for (const line of ['移入系统废纸篓？', '移入废纸篓不等于磁盘空间已释放。本版不会自动清空废纸篓。', '确认移入废纸篓']) {
      assert.ok(dialog.text.includes(line), `dialog shows ${line}`);
    }
    await screenshots(app, 'trash-dialog');

    // Tab stays inside the dialog; the scrolling list of names takes the
    // focus too, so it can be scrolled from the keyboard.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'trash-confirm');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'trash-names');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'trash-back');

    await page.keyboard.press('Escape');
    assert.equal(await isShown(page, '#trash-dialog'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'open-trash', 'focus returns to the opener');
    await sleep(300);
    assert.equal((await sentCommands(page)).length, before, 'Escape sends no command');
    for (const [name] of named.slice(0, 4)) assert.ok(fs.existsSync(path.join(downloads, name)));
  });

  test('confirming moves the ticked files to the Trash and the report is in the history', async () => {
    const page = app.page;
    const scanJob = (await app.invoke('snapshot')).job;
    await page.click('#open-trash');
    await page.click('#trash-confirm');
    await waitForText(page, '#job-notice-region', '移入废纸篓：已完成。任务完成');
    const trashCall = (await sentCommands(page)).find((call) => call.cmd === 'start_trash');
    // Ids go out in the order they were ticked.
    assert.deepEqual(trashCall.args, { ids: [0, 447, 446, 3, 1, 444, 2], confirmed: true });

    const moved = ['holiday.MP4', 'clip.mov', 'setup.dmg', 'backup.zip', 'report.pdf', 'app.log', 'server.log'];
    const trashFiles = path.join(home, '.local', 'share', 'Trash', 'files');
    for (const name of moved) {
      assert.equal(fs.existsSync(path.join(downloads, name)), false, `${name} left the folder`);
      assert.equal(fs.existsSync(path.join(trashFiles, name)), true, `${name} is in the Trash`);
    }
    assert.equal(fs.existsSync(path.join(downloads, 'Notes.LOG')), true);

    // The inventory served this one job.
    await waitForText(page, '#fig-files', '—');
    assert.equal(await isShown(page, '#inventory-empty'), true);
    assert.equal(await textOf(page, '#selection-total'), '已选 0 个文件 · 0 B');
    assert.equal(await isDisabled(page, '#open-trash'), true);

    await page.$$eval('#job-notice-region button', (buttons) => buttons[0].click());
    assert.equal(await textOf(page, '#crumb-page'), '操作记录');
    const entries = await page.$$eval('#history-list details', (list) => list.map((d) => ({
      kind: d.querySelector('.entry-kind').textContent,
      date: d.querySelector('.entry-date').textContent,
      status: d.querySelector('.entry-status').textContent,
      colour: getComputedStyle(d.querySelector('.entry-status')).color,
      open: d.open,
    })));
    assert.equal(entries.length, 2);
    assert.deepEqual(entries.map((e) => [e.kind, e.status, e.colour, e.open]), [
      // "查看结果" opens the entry of the job it was shown for.
      ['移入废纸篓', '已完成', 'rgb(46, 117, 102)', true],
      ['文件扫描', '已完成', 'rgb(46, 117, 102)', false],
    ]);
    for (const entry of entries) assert.match(entry.date, /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/);

    const report = await page.$eval('#history-list details', (d) => ({
      message: d.querySelector('.entry-message').textContent,
      result: d.querySelector('.entry-result').textContent,
    }));
    assert.equal(report.message, '任务完成');
    const parsed = JSON.parse(report.result);
    assert.deepEqual(Object.keys(parsed), ['errors', 'logical_bytes', 'moved', 'note', 'partial']);
    assert.deepEqual(parsed.errors, []);
    assert.equal(parsed.logical_bytes, 8740000);
    assert.equal(parsed.partial, false);
    // Moved in ascending id order, which is inventory order.
    assert.deepEqual(parsed.moved, moved.map((name) => path.join(downloads, name)));
    assert.ok(report.result.includes('\n  "errors": []'), 'two-space indentation');

    // The open entry stays open while the polls go on.
    await sleep(2500);
    assert.deepEqual(await page.$$eval('#history-list details', (list) => list.map((d) => d.open)), [true, false]);
    const scanEntry = await page.$$eval('#history-list details', (list) => list[1].querySelector('.entry-result').textContent);
    const summary = JSON.parse(scanEntry);
    assert.deepEqual(Object.keys(summary), ['bytes', 'files', 'listed', 'warnings']);
    assert.deepEqual(summary, { bytes: 18251060, files: 450, listed: 450, warnings: [] });
    assert.notEqual(scanJob.id, (await app.invoke('snapshot')).job.id);
    await screenshots(app, 'history-entries');
  });
});

describe('refusals', () => {
  let app;
  let base;
  let home;

  before(async () => {
    ({ base, home } = makeHome());
    fs.mkdirSync(path.join(home, '.secret', 'inner'), { recursive: true });
    fs.mkdirSync(path.join(home, 'Downloads'));
    fs.writeFileSync(path.join(home, 'Downloads', 'a.zip'), Buffer.alloc(5000));
    fs.writeFileSync(path.join(home, 'Downloads', 'b.log'), Buffer.alloc(3000));
    app = await launchApp({
      home,
      picks: [home, path.join(home, '.secret', 'inner'), '', path.join(home, 'Downloads'), path.join(home, 'Downloads')],
    });
    await waitForText(app.page, '#fig-files', '—');
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  async function expectError(page, text) {
    await page.waitForFunction((want) => document.querySelector('[role="alert"]').textContent.includes(want),
      { timeout: 15000, polling: 100 }, text);
    const notice = await page.$eval('[role="alert"]', (node) => ({
      text: node.querySelector('.notice-text').textContent,
      button: node.querySelector('button').textContent,
    }));
    assert.deepEqual(notice, { text, button: '关闭' });
  }

  async function closeError(page) {
    await page.click('[role="alert"] button');
    assert.equal(await textOf(page, '[role="alert"]'), '');
  }

  test('the home folder itself and a hidden folder are refused verbatim', async () => {
    const page = app.page;
    await page.click('#choose-scan');
    await expectError(page, '内测版仅操作用户目录下的文件夹或 /Volumes 中的磁盘目录；不能选择整个用户目录或系统目录。');
    await screenshots(app, 'error-notice');
    await closeError(page);
    // The closed notice stays closed across polls.
    await sleep(1500);
    assert.equal(await textOf(page, '[role="alert"]'), '');

    await page.click('#choose-scan');
    await expectError(page, '该目录包含受保护的隐藏目录或应用包。');
    await closeError(page);
    assert.equal(await textOf(page, '#scan-root'), '从一个文件夹开始');

    // A dismissed picker changes nothing and says nothing.
    await page.click('#choose-scan');
    await page.waitForFunction(() => !document.querySelector('#choose-scan').disabled, { polling: 50 });
    assert.equal(await textOf(page, '[role="alert"]'), '');
    assert.equal(await textOf(page, '#scan-root'), '从一个文件夹开始');
  });

  test('moving to the Trash after the inventory is gone is refused', async () => {
    const page = app.page;
    await page.click('#choose-scan');
    await waitForText(page, '#scan-root', path.join(home, 'Downloads'));
    await page.click('#start-scan');
    await waitForText(page, '#fig-files', '2');
    await tick(page, 'a.zip');
    await page.click('#open-trash');
    // Meanwhile the folder is chosen again outside the page, which drops the inventory.
    await app.invoke('choose_folder', { kind: 'scan' });
    await page.click('#trash-confirm');
    await expectError(page, '请先扫描');
    assert.ok(fs.existsSync(path.join(home, 'Downloads', 'a.zip')));
    await closeError(page);
  });
});

describe('history from an earlier run', () => {
  let app;
  let base;

  before(async () => {
    const made = makeHome();
    base = made.base;
    const dataDir = path.join(made.home, '.local', 'share', 'ai.roomwise.beta');
    fs.mkdirSync(dataDir, { recursive: true });
    // The program ended during a relocation; before that a scan had failed.
    const jobs = [
      { id: 1704067200000, kind: 'move', status: 'running', message: 'copying', files: 3, bytes: 4096, path: '/x', result: null },
      { id: 1704060000000, kind: 'scan', status: 'failed', message: 'select a directory', files: 0, bytes: 0, path: '', result: null },
      { id: 1704050000000, kind: 'trash', status: 'partial', message: '部分完成，请检查逐项结果并重新扫描', files: 0, bytes: 0, path: '',
        result: { errors: ['/a: 文件 changed'], logical_bytes: 0, moved: [], note: '注意', partial: true } },
    ];
    fs.writeFileSync(path.join(dataDir, 'history.json'), JSON.stringify(jobs, null, 2));
    app = await launchApp({ home: made.home, env: { TZ: 'Asia/Shanghai' } });
    await app.page.waitForFunction(() => view.snapshot !== null, { polling: 50 });
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('interrupted, failed and partial jobs are listed with their labels, colours and reports', async () => {
    const page = app.page;
    // The current job is the empty one: no banner and no notice.
    assert.equal(await textOf(page, '#job-notice-region'), '');
    assert.equal(await isShown(page, '#job-banner'), false);
    await clickNav(page, '操作记录');
    for (const summary of await page.$$('#history-list details summary')) await summary.click();
    const entries = await page.$$eval('#history-list details', (list) => list.map((d) => ({
      kind: d.querySelector('.entry-kind').textContent,
      date: d.querySelector('.entry-date').textContent,
      status: d.querySelector('.entry-status').textContent,
      colour: getComputedStyle(d.querySelector('.entry-status')).color,
      message: d.querySelector('.entry-message').textContent,
      result: d.querySelector('.entry-result').textContent,
    })));
    assert.deepEqual(entries.slice(0, 2), [
      {
        kind: '复制搬迁', date: '2024/1/1 08:00:00', status: '已中断', colour: 'rgb(125, 82, 25)',
        message: '上次任务中断；搬迁源目录保留，目标可能存在部分副本，请检查后重新操作。',
        result: '没有结果报告。中断搬迁后请检查部分目标副本。',
      },
      {
        kind: '文件扫描', date: '2024/1/1 06:00:00', status: '失败', colour: 'rgb(164, 80, 59)',
        message: 'select a directory',
        result: '没有结果报告。中断搬迁后请检查部分目标副本。',
      },
    ]);
    assert.equal(entries[2].status, '部分完成');
    // Keys in the order received, two spaces per level, non-ASCII as it is.
    assert.equal(entries[2].result, [
      '{',
      '  "errors": [',
      '    "/a: 文件 changed"',
      '  ],',
      '  "logical_bytes": 0,',
      '  "moved": [],',
      '  "note": "注意",',
      '  "partial": true',
      '}',
    ].join('\n'));
    await screenshots(app, 'history-earlier-run');
  });
});

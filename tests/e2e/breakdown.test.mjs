// Where the space goes: the folder map, its list form, the category totals
// and the row actions of the scan page, driven through the real program.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeTempDir } from './harness.mjs';
import { isShown, sleep, textOf, waitForText } from './page_helpers.mjs';

// Sparse files: their logical size is what the scan counts.
function sized(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, bytes);
  fs.closeSync(fd);
}

async function rowNames(page) {
  return page.$$eval('#inventory-rows tr', (rows) => rows.map((row) => row.querySelector('.cell-name').textContent).sort());
}

async function tiles(page) {
  return page.$$eval('#treemap .tm-tile', (nodes) => nodes.map((n) => n.getAttribute('aria-label')));
}

async function scanFolder(app, folder) {
  const page = app.page;
  app.addPicks(folder);
  await page.click('#choose-scan');
  await waitForText(page, '#scan-root', folder);
  await page.waitForFunction(() => !document.querySelector('#start-scan').disabled, { polling: 50 });
  await page.click('#start-scan');
  await page.waitForFunction(() => !document.querySelector('#breakdown').hidden && document.querySelector('#treemap .tm-tile'),
    { polling: 50, timeout: 120000 });
}

async function views(app, name) {
  await app.page.evaluate(() => document.querySelector('#breakdown').scrollIntoView({ block: 'center' }));
  await app.page.setViewport({ width: 1180, height: 790 });
  await sleep(100);
  await app.screenshot(`${name}-1180x790`);
  await app.page.setViewport({ width: 940, height: 680 });
  await sleep(100);
  await app.screenshot(`${name}-940x680`);
  await app.page.setViewport({ width: 1180, height: 790 });
  // The map is drawn again for the restored width before anything is clicked.
  await app.page.waitForFunction(() => {
    const width = document.querySelector('#treemap').clientWidth;
    return breakdown.drawn !== null && JSON.parse(breakdown.drawn).at(-1) === width;
  }, { polling: 50 });
}

describe('space breakdown', () => {
  let app;
  let base;
  let work;

  before(async () => {
    base = makeTempDir('roomwise-breakdown-');
    const home = path.join(base, 'user');
    work = path.join(home, 'work');
    sized(path.join(work, 'Videos', 'holiday.mp4'), 3 << 20);
    sized(path.join(work, 'Videos', 'clips', 'a.mkv'), 1 << 20);
    sized(path.join(work, 'Videos', 'notes.txt'), 10 << 10);
    sized(path.join(work, 'Archives', 'backup.zip'), 2 << 20);
    sized(path.join(work, 'Archives', 'old.tar.gz'), 500 << 10);
    sized(path.join(work, 'Logs', 'app.log'), 200 << 10);
    sized(path.join(work, 'loose.txt'), 50 << 10);
    sized(path.join(work, 'node_modules', 'huge.zip'), 9 << 20);
    app = await launchApp({ home, picks: [] });
    await waitForText(app.page, '#fig-files', '—');
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('no picture and a null breakdown before the first scan', async () => {
    assert.equal(await isShown(app.page, '#breakdown'), false);
    assert.deepEqual(await app.call('breakdown', {}), { ok: true, value: null });
  });

  test('the picture appears after a scan, with chips and tips', async () => {
    const page = app.page;
    await scanFolder(app, work);
    const labels = await tiles(page);
    assert.equal(labels.length, 4);
    assert.match(labels[0], /^Videos，4\.0 MB，3 个文件，占当前文件夹 59%，占全部 59%$/);
    assert.match(labels[1], /^Archives，2\.5 MB/);
    assert.match(labels[2], /^Logs，200\.0 KB/);
    assert.match(labels[3], /^其他（不在上面各文件夹中的文件），50\.0 KB/);
    const colour = await page.$eval('#treemap .tm-tile', (n) => getComputedStyle(n).backgroundColor);
    assert.equal(colour, 'rgb(191, 86, 128)'); // video
    const chips = await page.$$eval('#breakdown-chips button', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(chips, ['压缩包2 个 · 2.5 MB', '视频2 个 · 4.0 MB', '日志1 个 · 200.0 KB', '其他文件2 个 · 60.0 KB']);
    const answer = await app.invoke('breakdown', {});
    assert.equal(answer.root, work);
    assert.equal(answer.folders.bytes, (3 << 20) + (1 << 20) + (10 << 10) + (2 << 20) + (500 << 10) + (200 << 10) + (50 << 10));

    // Hover and keyboard focus both tell the size and share.
    await page.hover('#treemap .tm-tile');
    await page.waitForFunction(() => !document.querySelector('#treemap-tip').hidden, { polling: 50 });
    assert.match(await textOf(page, '#treemap-tip'), /^Videos4\.0 MB · 3 个文件占当前文件夹 59% · 占全部 59%$/);
    await page.mouse.move(0, 0);
    await page.focus('#treemap .tm-tile:nth-of-type(2)');
    assert.equal(await isShown(page, '#treemap-tip'), true);
    assert.match(await textOf(page, '#treemap-tip'), /^Archives2\.5 MB/);
    await views(app, 'breakdown-root');

    // A chip is a category filter of the inventory.
    await page.click('#breakdown-chips [data-category="日志"]');
    assert.deepEqual(await rowNames(page), ['app.log']);
    assert.equal(await page.$eval('[data-filter="日志"]', (n) => n.getAttribute('aria-pressed')), 'true');
    await page.click('#breakdown-chips [data-category="日志"]');
    assert.equal((await rowNames(page)).length, 7);
  });

  test('a click zooms in and filters the inventory; the breadcrumb leads back', async () => {
    const page = app.page;
    await page.click('#treemap .tm-tile:nth-of-type(1)');
    assert.deepEqual(await rowNames(page), ['a.mkv', 'holiday.mp4', 'notes.txt']);
    assert.equal(await textOf(page, '#breakdown-trail [aria-current="page"]'), 'Videos');
    assert.match(await textOf(page, '#breakdown-status'), /Videos/);
    const inside = await tiles(page);
    assert.equal(inside.length, 2);
    assert.match(inside[0], /^其他（不在上面各文件夹中的文件），3\.0 MB，2 个文件，占当前文件夹 75%/);
    assert.match(inside[1], /^clips，1\.0 MB/);
    await views(app, 'breakdown-zoomed');

    // The "其他" part: the folder's files outside its subfolders.
    await page.click('#treemap .tm-tile.rest');
    assert.deepEqual(await rowNames(page), ['holiday.mp4', 'notes.txt']);
    await page.click('#breakdown-trail button[data-depth="0"]');
    assert.equal((await rowNames(page)).length, 7);
    assert.equal(await textOf(page, '#breakdown-status'), '');
  });

  test('the folder list works from the keyboard', async () => {
    const page = app.page;
    const listed = await page.$$eval('#breakdown-list button', (nodes) => nodes.map((n) => n.querySelector('.bl-name').textContent));
    assert.deepEqual(listed, ['Videos', 'Archives', 'Logs', '其他']);
    await page.focus('#breakdown-list button[data-index="0"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(await rowNames(page), ['a.mkv', 'holiday.mp4', 'notes.txt']);
    // Focus stays in the list, on its first entry ("上一级").
    assert.equal(await page.evaluate(() => document.activeElement.dataset.up), '1');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.bl-name').textContent), '其他');
    await page.keyboard.press('Enter');
    assert.deepEqual(await rowNames(page), ['holiday.mp4', 'notes.txt']);
    assert.equal(await page.$eval('#breakdown-list button[data-index="0"]', (n) => n.getAttribute('aria-pressed')), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.up), '1');
    await page.keyboard.press('Enter');
    assert.equal((await rowNames(page)).length, 7);
    assert.equal(await page.evaluate(() => document.activeElement.closest('#breakdown-list') !== null), true);
  });

  test('reveal: a button and a context action per row; only inventory ids', async () => {
    const page = app.page;
    assert.equal(await page.$$eval('#inventory-rows .reveal-btn', (n) => n.length), 7);
    const row = await page.$('#inventory-rows tr');
    await row.click({ button: 'right' });
    assert.equal(await isShown(page, '#row-menu'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'row-menu-reveal');
    await page.keyboard.press('Escape');
    assert.equal(await isShown(page, '#row-menu'), false);

    const refusals = [
      [{ id: 7 }, '这个文件不在当前的扫描结果中'],
      [{ id: 'x' }, 'invalid args for command reveal: invalid type for field id: expected an unsigned 64-bit integer'],
      [{ path: path.join(work, 'loose.txt') }, 'invalid args for command reveal: missing field id'],
    ];
    for (const [args, text] of refusals) {
      assert.deepEqual(await app.call('reveal', args), { ok: false, error: text });
    }
  });
});

describe('the largest breakdown', () => {
  let app;
  let base;

  before(async () => {
    base = makeTempDir('roomwise-breakdown-big-');
    const home = path.join(base, 'user');
    // More folders than a breakdown keeps, so it holds its most nodes.
    for (let i = 0; i < 2600; i++) {
      sized(path.join(home, 'big', `group${i % 40}`, `folder${i}`, `file${i}.bin`), 4096 + i * 97);
    }
    app = await launchApp({ home, picks: [] });
    await waitForText(app.page, '#fig-files', '—');
    await scanFolder(app, path.join(home, 'big'));
  });

  after(async () => {
    await app?.close();
    fs.rmSync(base, { recursive: true, force: true });
  });

  test('draws and answers quickly (figures printed)', async () => {
    const page = app.page;
    const figures = await page.evaluate(async () => {
      const asked = performance.now();
      const answer = await invoke('breakdown', {});
      const answered = performance.now() - asked;
      let nodes = 0;
      const stack = [answer.folders];
      while (stack.length) {
        const n = stack.pop();
        nodes++;
        stack.push(...n.children);
      }
      const draws = [];
      for (let i = 0; i < 5; i++) {
        breakdown.drawn = null;
        breakdown.trail = [];
        render_breakdown();
        draws.push(breakdown.draw_ms);
      }
      // The widest folder of the tree: one level down.
      breakdown.trail = [answer.folders.children[0].name];
      breakdown.drawn = null;
      render_breakdown();
      draws.push(breakdown.draw_ms);
      const tiles = document.querySelectorAll('#treemap .tm-tile').length;
      // The widest breakdown there can be: every kept folder side by side in
      // the scanned folder, each with its own "其他" node inside.
      const real = breakdown.data;
      const wide = { ...real, folders: { name: '', bytes: 0, files: 0, category: '视频', rest: false, children: [] } };
      for (let i = 0; i < 2000; i++) {
        const bytes = 1e6 + i * 1000;
        wide.folders.children.push({ name: `wide${i}`, bytes, files: 2, category: '视频', rest: false, children: [
          { name: 'x', bytes: bytes / 2, files: 1, category: '视频', rest: false, children: [] },
          { name: '其他', bytes: bytes / 2, files: 1, category: '日志', rest: true, children: [] }] });
        wide.folders.bytes += bytes;
        wide.folders.files += 2;
      }
      wide.folders.children.reverse();
      breakdown.data = wide;
      breakdown.trail = [];
      const wide_draws = [];
      for (let i = 0; i < 3; i++) {
        breakdown.drawn = null;
        render_breakdown();
        wide_draws.push(breakdown.draw_ms);
      }
      const wide_tiles = document.querySelectorAll('#treemap .tm-tile').length;
      const wide_painted = breakdown.painted.length;
      breakdown.data = real;
      breakdown.drawn = null;
      render_breakdown();
      return { answered, nodes, draws, tiles, wide_draws, wide_tiles, wide_painted };
    });
    console.log(`breakdown: ${figures.nodes} nodes, command answered in ${figures.answered.toFixed(1)} ms; ` +
      `treemap drawn in ${figures.draws.map((d) => d.toFixed(1)).join(', ')} ms (${figures.tiles} tiles at 1180x790); ` +
      `2000 folders side by side (6001 nodes) drawn in ${figures.wide_draws.map((d) => d.toFixed(1)).join(', ')} ms ` +
      `(${figures.wide_tiles} tiles as buttons, ${figures.wide_painted} painted)`);
    assert.ok(figures.nodes > 2000, `nodes ${figures.nodes}`);
    await views(app, 'breakdown-largest');
  });
});

// The window asks the file manager over the session bus to show the file:
// a private bus and a monitor on it see the call without any file manager.
describe('reveal over the session bus', () => {
  let app;
  let base;
  let bus;
  let monitor;
  let seen = '';
  let file;
  const usable = spawnSync('sh', ['-c', 'command -v dbus-daemon && command -v dbus-monitor']).status === 0;

  before(async () => {
    if (!usable) return;
    base = makeTempDir('roomwise-reveal-');
    const home = path.join(base, 'user');
    file = path.join(home, 'stuff', 'big file.iso');
    sized(file, 5 << 20);
    sized(path.join(home, 'stuff', 'small.txt'), 10);
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await new Promise((resolve, reject) => {
      let text = '';
      bus.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.split('\n')[0].trim());
      });
      bus.on('exit', () => reject(new Error('dbus-daemon ended')));
    });
    monitor = spawn('dbus-monitor', ['--address', address, "interface='org.freedesktop.FileManager1'"],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    monitor.stdout.on('data', (d) => { seen += d; });
    // The monitor is listening once it has reported its own connection.
    while (!seen.includes('NameAcquired')) await sleep(20);
    app = await launchApp({ home, picks: [], env: { DBUS_SESSION_BUS_ADDRESS: address } });
    await waitForText(app.page, '#fig-files', '—');
    await scanFolder(app, path.join(home, 'stuff'));
  });

  after(async () => {
    await app?.close();
    monitor?.kill();
    bus?.kill();
    if (base) fs.rmSync(base, { recursive: true, force: true });
  });

  test('the row button sends ShowItems with the file of that row', async (t) => {
    if (!usable) {
      t.skip('dbus-daemon or dbus-monitor is not installed');
      return;
    }
    const page = app.page;
    const button = await page.$('#inventory-rows tr[data-id="0"] .reveal-btn');
    assert.equal(await button.evaluate((n) => n.getAttribute('aria-label')), '在文件管理器中显示 big file.iso');
    await button.click();
    const uri = `file://${file.split('/').map(encodeURIComponent).join('/')}`;
    for (let i = 0; i < 500 && !seen.includes(uri); i++) await sleep(20);
    assert.match(seen, /member=ShowItems/);
    assert.ok(seen.includes(`string "${uri}"`), seen);
    assert.equal(await textOf(page, '#error-region'), '');
  });
});

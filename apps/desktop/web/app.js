'use strict';

// ---------------------------------------------------------------------------
// Command bridge: the only code that talks to native code.
// ---------------------------------------------------------------------------

// The channel is set up on first use, so a command sent before the transport
// is ready simply waits for it.
let bridge_promise = null;
let next_call_id = 1;
const pending_calls = new Map();

function bridge() {
  if (!bridge_promise) {
    bridge_promise = new Promise((resolve, reject) => {
      if (typeof QWebChannel === 'undefined' || typeof qt === 'undefined' || !qt.webChannelTransport) {
        reject(new Error('command bridge unavailable'));
        return;
      }
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const roomwise = channel.objects.roomwise;
        roomwise.replied.connect((call_id, ok, payload) => {
          const call = pending_calls.get(call_id);
          if (!call) return;
          pending_calls.delete(call_id);
          if (!ok) {
            call.reject(String(payload));
            return;
          }
          try {
            call.resolve(JSON.parse(payload));
          } catch (error) {
            call.reject(error_text(error));
          }
        });
        resolve(roomwise);
      });
    });
    // A failed setup must not poison every later call.
    bridge_promise.catch(() => { bridge_promise = null; });
  }
  return bridge_promise;
}

function invoke(cmd, args) {
  return bridge().then((roomwise) => new Promise((resolve, reject) => {
    const call_id = next_call_id++;
    pending_calls.set(call_id, { resolve, reject });
    roomwise.invoke(cmd, JSON.stringify(args ?? {}), call_id);
  }), (error) => Promise.reject(error_text(error)));
}

function error_text(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------
// Vocabulary and formatters
// ---------------------------------------------------------------------------

const LABELS = Object.freeze({
  scan: '文件扫描',
  trash: '移入废纸篓',
  move: '复制搬迁',
  completed: '已完成',
  failed: '失败',
  running: '进行中',
  cancelled: '已取消',
  interrupted: '已中断',
  partial: '部分完成',
  copying: '复制中',
  checking: '内容比对中',
  rewriting: '修复引用中',
  verifying: '路径验证中',
});

function label(word) {
  return Object.prototype.hasOwnProperty.call(LABELS, word) ? LABELS[word] : String(word ?? '');
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function format_size(value) {
  const n = Number(value) || 0;
  if (n < 1024) return `${n} B`;
  // Integer comparison instead of logarithms: ln(1024^k)/ln(1024) is not
  // exact in floating point and would put exact powers in the lower unit.
  let k = 0;
  while (k < 4 && n >= 1024 ** (k + 1)) k++;
  return `${(n / 1024 ** k).toFixed(1)} ${SIZE_UNITS[k]}`;
}

const count_format = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });

function format_count(value) {
  return count_format.format(Number(value) || 0);
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function format_date(ms) {
  const d = new Date(Number(ms) || 0);
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

const PAGES = Object.freeze({
  scan: {
    name: '扫描与整理',
    heading: '看清空间，再决定清理。',
    lead: '选择一个文件夹，查看文件占用。所有项目都由你手动选择。',
    symbol: '#i-drive',
  },
  move: {
    name: '复制搬迁',
    heading: '换个地方，保留原件。',
    lead: '复制到新磁盘，比较文件内容并检查支持的引用。本版始终保留源目录。',
    symbol: '#i-arrows',
  },
  history: {
    name: '操作记录',
    heading: '每一步，都有记录。',
    lead: '操作记录仅保存在这台 Mac，可在此检查成功、失败与中断结果。',
    symbol: '#i-history',
  },
});

const ROW_STEP = 200;

const view = {
  page: 'scan',
  snapshot: null,
  error: '',
  busy: false,
  // A Set keeps insertion order, which is the order the ids are sent in.
  selection: new Set(),
  search: '',
  filter: '全部',
  limit: ROW_STEP,
  plan: null,
  trash_open: false,
  move_open: false,
  // Bytes of the plan the relocation was started from; the snapshot carries
  // only the bytes copied so far, not the total.
  move_total: null,
};

const $ = (id) => document.getElementById(id);

function snapshot_job() {
  return view.snapshot && view.snapshot.job ? view.snapshot.job : null;
}

function job_running() {
  const job = snapshot_job();
  return Boolean(job && job.status === 'running');
}

function page_locked() {
  return view.busy || job_running();
}

function inventory() {
  return view.snapshot ? view.snapshot.scan || null : null;
}

// Drawing skips a section whose inputs are unchanged, so polling once a
// second does not disturb focus, scroll positions or open disclosures.
const drawn = Object.create(null);

function changed(slot, key) {
  if (drawn[slot] === key) return false;
  drawn[slot] = key;
  return true;
}

function el(tag, options, children) {
  const node = document.createElement(tag);
  if (options) {
    for (const [name, value] of Object.entries(options)) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'class') node.className = value;
      else if (name === 'text') node.textContent = value;
      else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value === true ? '' : value);
    }
  }
  for (const child of children || []) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', name);
  svg.append(use);
  return svg;
}

function set_disabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

function set_text(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// ---------------------------------------------------------------------------
// Talking to the shell
// ---------------------------------------------------------------------------

// Answers are applied in the order they were asked for, so a slow poll can
// never replace the fresher snapshot a command fetched after it.
let snapshot_requests = 0;
let snapshot_applied = 0;

function request_snapshot() {
  const seq = ++snapshot_requests;
  return invoke('snapshot', {}).then((snapshot) => {
    if (seq > snapshot_applied) {
      snapshot_applied = seq;
      apply_snapshot(snapshot);
    }
    return snapshot;
  });
}

function apply_snapshot(snapshot) {
  const previous = snapshot_job();
  const next = snapshot && snapshot.job ? snapshot.job : null;
  // Item ids restart with every scan; dropping the ticks whenever another job
  // appears keeps them from naming files of a different inventory.
  if (!previous || !next || previous.id !== next.id) view.selection.clear();
  view.snapshot = snapshot;
  render();
}

function poll() {
  request_snapshot().catch((error) => {
    view.error = error_text(error);
    render();
  });
}

async function run_command(cmd, args) {
  view.busy = true;
  view.error = '';
  render();
  try {
    await invoke(cmd, args);
    await request_snapshot();
  } catch (error) {
    view.error = error_text(error);
  } finally {
    view.busy = false;
    render();
  }
}

// Kept apart from the command runner: the plan is held by the page and no
// snapshot is fetched afterwards.
async function request_preflight() {
  view.busy = true;
  view.error = '';
  view.plan = null;
  render();
  try {
    const answer = await invoke('preflight', {});
    view.plan = answer && typeof answer === 'object' && answer.plan && typeof answer.plan === 'object' ? answer : null;
  } catch (error) {
    view.error = error_text(error);
  } finally {
    view.busy = false;
    render();
  }
}

// ---------------------------------------------------------------------------
// Frame and status display
// ---------------------------------------------------------------------------

function render_frame() {
  if (!changed('page', view.page)) return;
  const page = PAGES[view.page];
  for (const button of document.querySelectorAll('[data-nav]')) {
    const active = button.dataset.nav === view.page;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  $('crumb-page').textContent = page.name;
  $('page-heading').textContent = page.heading;
  $('page-lead').textContent = page.lead;
  $('page-symbol').setAttribute('href', page.symbol);
  for (const section of document.querySelectorAll('.workspace')) {
    section.hidden = section.dataset.page !== view.page;
  }
}

function render_error() {
  if (!changed('error', view.error)) return;
  const region = $('error-region');
  const had_focus = region.contains(document.activeElement);
  if (!view.error) {
    region.replaceChildren();
    if (had_focus) focus_fallback();
    return;
  }
  const close = el('button', { type: 'button', class: 'btn secondary', text: '关闭' });
  close.addEventListener('click', () => {
    view.error = '';
    render();
  });
  region.replaceChildren(el('div', { class: 'notice error' }, [
    icon('#i-alert'),
    el('span', { class: 'notice-text', text: view.error }),
    close,
  ]));
  if (had_focus) close.focus();
}

function render_banner() {
  const job = snapshot_job();
  const banner = $('job-banner');
  if (!job || job.status !== 'running') {
    banner.hidden = true;
    drawn.banner = null;
    return;
  }
  const copying = job.kind === 'move' && job.message === 'copying' && view.move_total !== null;
  const key = JSON.stringify([job.id, job.kind, job.message, job.files, job.bytes, job.path, copying && view.move_total]);
  banner.hidden = false;
  if (!changed('banner', key)) return;
  set_text($('banner-title'), `${label(job.kind)} · ${label(job.message)}`);
  set_text($('banner-counts'), `${format_count(job.files)} 个文件 · ${format_size(job.bytes)}`);
  const path = $('banner-path');
  set_text(path, job.path || '');
  path.title = job.path || '';
  const progress = $('banner-progress');
  progress.hidden = !copying;
  if (copying) {
    const total = Number(view.move_total) || 0;
    const done = Number(job.bytes) || 0;
    const percent = total > 0 ? Math.min(100, (done / total) * 100) : 100;
    $('banner-progress-fill').style.width = `${percent.toFixed(1)}%`;
    progress.setAttribute('aria-valuenow', String(Math.round(percent)));
    progress.setAttribute('aria-valuetext', `${format_size(Math.min(done, total))} / ${format_size(total)}`);
  }
}

function render_notice() {
  const job = snapshot_job();
  const show = Boolean(job && job.status && job.status !== 'running');
  const key = show ? JSON.stringify([job.kind, job.status, job.message]) : '';
  if (!changed('notice', key)) return;
  const region = $('job-notice-region');
  if (!show) {
    const had_focus = region.contains(document.activeElement);
    region.replaceChildren();
    if (had_focus) focus_fallback();
    return;
  }
  const classes = job.status === 'failed' ? 'notice done failed' : 'notice done';
  const results = el('button', { type: 'button', class: 'btn secondary', text: '查看结果' });
  results.addEventListener('click', () => navigate('history'));
  region.replaceChildren(el('div', { class: classes }, [
    icon('#i-check'),
    el('span', { class: 'notice-text', text: `${label(job.kind)}：${label(job.status)}。${job.message}` }),
    results,
  ]));
}

function navigate(page) {
  if (!PAGES[page]) return;
  view.page = page;
  render();
}

// ---------------------------------------------------------------------------
// Scan and organise page
// ---------------------------------------------------------------------------

// Derived once per inventory, filter and search; rows are appended in steps.
const rows = {
  key: null,
  inventory_key: null,
  by_id: new Map(),
  visible: [],
  shown: 0,
};

// A stored inventory is never changed, and a new one only appears through a
// new job, so the job id, root and counts identify it without comparing items.
function inventory_key(scan) {
  if (!scan) return '';
  const job = snapshot_job();
  const items = Array.isArray(scan.items) ? scan.items : [];
  return JSON.stringify([job ? job.id : 0, scan.root, scan.files, scan.bytes, items.length]);
}

function refresh_inventory_index(scan) {
  const key = inventory_key(scan);
  if (rows.inventory_key === key) return;
  rows.inventory_key = key;
  rows.by_id = new Map();
  if (scan && Array.isArray(scan.items)) {
    for (const item of scan.items) rows.by_id.set(item.id, item);
  }
}

function item_matches(item, filter, needle) {
  if (filter !== '全部' && item.category !== filter) return false;
  if (!needle) return true;
  return `${item.name} ${item.path}`.toLowerCase().includes(needle);
}

function make_row(item) {
  const ticked = view.selection.has(item.id);
  const box = el('input', { type: 'checkbox', 'aria-label': `选择 ${item.name}` });
  box.checked = ticked;
  box.disabled = page_locked();
  box.dataset.id = String(item.id);
  const row = el('tr', { class: ticked ? 'ticked' : '' }, [
    el('td', null, [box]),
    el('td', null, [
      el('div', { class: 'cell-name-line' }, [
        el('div', { class: 'cell-name', text: item.name, title: item.name }),
        make_reveal_button(item),
      ]),
      el('div', { class: 'cell-path', text: item.path, title: item.path }),
    ]),
    el('td', null, [el('span', { class: 'cat-chip', text: item.category })]),
    el('td', { class: 'num', text: format_size(item.bytes) }),
  ]);
  row.dataset.id = String(item.id);
  return row;
}

function render_rows() {
  const scan = inventory();
  const area = $('inventory-table-area');
  const body = $('inventory-rows');
  if (!scan) {
    if (rows.key !== null) {
      body.replaceChildren();
      rows.key = null;
      rows.visible = [];
      rows.shown = 0;
    }
    area.hidden = true;
    return;
  }
  area.hidden = false;
  refresh_inventory_index(scan);
  const key = JSON.stringify([rows.inventory_key, view.filter, view.search, breakdown_filter_key()]);
  if (key !== rows.key) {
    const needle = view.search.toLowerCase();
    const items = Array.isArray(scan.items) ? scan.items : [];
    rows.visible = items.filter((item) => item_matches(item, view.filter, needle) && breakdown_accepts(item));
    rows.key = key;
    rows.shown = 0;
    body.replaceChildren();
    $('table-scroll').scrollTop = 0;
  }
  const target = Math.min(view.limit, rows.visible.length);
  if (target < rows.shown) {
    body.replaceChildren();
    rows.shown = 0;
  }
  if (target > rows.shown) {
    const fragment = document.createDocumentFragment();
    for (let i = rows.shown; i < target; i++) fragment.append(make_row(rows.visible[i]));
    body.append(fragment);
    rows.shown = target;
  }
  $('no-match').hidden = rows.visible.length !== 0;
  $('show-more').hidden = rows.visible.length <= view.limit;
}

// Ticks and the lock change often; they are applied to the drawn rows in
// place instead of redrawing them.
function sync_row_states() {
  const locked = page_locked();
  for (const row of $('inventory-rows').rows) {
    const id = Number(row.dataset.id);
    const ticked = view.selection.has(id);
    const box = row.cells[0].firstChild;
    if (box.checked !== ticked) box.checked = ticked;
    set_disabled(box, locked);
    row.classList.toggle('ticked', ticked);
  }
}

function selected_items() {
  const scan = inventory();
  if (!scan || !Array.isArray(scan.items)) return [];
  return scan.items.filter((item) => view.selection.has(item.id));
}

function selected_size() {
  let total = 0;
  for (const id of view.selection) {
    const item = rows.by_id.get(id);
    if (item) total += Number(item.bytes) || 0;
  }
  return total;
}

function render_scan_page() {
  const snapshot = view.snapshot;
  const scan = inventory();
  const locked = page_locked();
  const root = snapshot ? snapshot.scan_root : null;
  refresh_inventory_index(scan);

  const root_node = $('scan-root');
  set_text(root_node, root ?? '从一个文件夹开始');
  root_node.title = root ?? '';

  set_disabled($('choose-scan'), locked);
  set_disabled($('start-scan'), locked || !root);

  set_text($('fig-files'), scan ? format_count(scan.files) : '—');
  set_text($('fig-bytes'), scan ? format_size(scan.bytes) : '—');
  const size_text = format_size(selected_size());
  set_text($('fig-selected'), String(view.selection.size));
  set_text($('fig-selected-size'), `个 · ${size_text}`);

  set_text($('inventory-line'), scan
    ? `按大小排序，展示最大的 ${Array.isArray(scan.items) ? scan.items.length : 0} 个文件；不会判断它们是否无用。`
    : '扫描后在这里逐项查看，没有默认勾选。');
  $('inventory-empty').hidden = Boolean(scan);

  for (const button of document.querySelectorAll('[data-filter]')) {
    const pressed = String(button.dataset.filter === view.filter);
    if (button.getAttribute('aria-pressed') !== pressed) button.setAttribute('aria-pressed', pressed);
  }

  render_rows();
  sync_row_states();
  render_warnings(scan);

  set_text($('selection-total'), `已选 ${view.selection.size} 个文件 · ${size_text}`);
  set_disabled($('open-trash'), locked || view.selection.size === 0);
}

function render_warnings(scan) {
  const warnings = scan && Array.isArray(scan.warnings) ? scan.warnings : [];
  if (!changed('warnings', JSON.stringify(warnings))) return;
  const area = $('warnings-area');
  if (warnings.length === 0) {
    area.replaceChildren();
    return;
  }
  // An open disclosure stays open when another inventory's warnings arrive.
  const was_open = Boolean(area.querySelector('details[open]'));
  const details = el('details', { class: 'warnings', open: was_open }, [
    el('summary', { text: `扫描提示 · ${warnings.length} 项` }),
    el('pre', { text: warnings.join('\n') }),
  ]);
  area.replaceChildren(details);
}

function toggle_item(id, ticked) {
  if (page_locked()) return;
  if (ticked) view.selection.add(id);
  else view.selection.delete(id);
  render();
}

// ---------------------------------------------------------------------------
// Copy-relocation page
// ---------------------------------------------------------------------------

function render_move_page() {
  const snapshot = view.snapshot;
  const locked = page_locked();
  const source = snapshot ? snapshot.source : null;
  const destination = snapshot ? snapshot.destination : null;

  const source_node = $('move-source');
  set_text(source_node, source ?? '尚未选择');
  source_node.classList.toggle('chosen', source != null);
  const destination_node = $('move-destination');
  set_text(destination_node, destination ?? '例如外置 SSD 内的 Projects 文件夹');
  destination_node.classList.toggle('chosen', destination != null);

  set_disabled($('choose-source'), locked);
  set_disabled($('choose-destination'), locked);
  set_disabled($('check-plan'), locked || source == null || destination == null);

  render_plan();
  set_disabled($('open-move'), locked || !(view.plan && view.plan.ready === true));
}

function render_plan() {
  const card = $('plan-card');
  const answer = view.plan;
  if (!changed('plan', answer ? JSON.stringify(answer) : '')) return;
  if (!answer) {
    if (card.contains(document.activeElement)) focus_fallback();
    card.hidden = true;
    return;
  }
  const plan = answer.plan;
  $('plan-heading').textContent = answer.ready === true ? '空间与路径预检通过' : '预检未通过';
  $('plan-paths').replaceChildren(
    document.createTextNode(String(plan.source ?? '')),
    el('br'),
    document.createTextNode(`→ ${plan.target ?? ''}`),
  );
  // The plan's file count is shown as a plain number, without grouping.
  $('plan-files').textContent = `${plan.files ?? 0} 个文件`;
  $('plan-bytes').textContent = format_size(plan.bytes);
  $('plan-free').textContent = `目标可用：${plan.target_free == null ? '未知' : format_size(plan.target_free)}`;
  const problems = [];
  for (const problem of Array.isArray(plan.problems) ? plan.problems : []) {
    problems.push(el('p', { class: 'problem', text: String(problem) }));
  }
  const blocking = Number(plan.blocking) || 0;
  if (blocking > 0) {
    problems.push(el('p', { class: 'problem', text: `发现 ${blocking} 个外部引用；副本可能无法通过路径验证。源目录将保留。` }));
  }
  $('plan-problems').replaceChildren(...problems);
  card.hidden = false;
}

// ---------------------------------------------------------------------------
// History page
// ---------------------------------------------------------------------------

// Entries are kept by job id so that an opened report stays open while the
// list follows the polls.
const history_entries = new Map();

function make_history_entry(job) {
  const failed = job.status === 'failed';
  const details = el('details', { class: 'history-entry' }, [
    el('summary', null, [
      el('div', null, [
        el('div', { class: 'entry-kind', text: label(job.kind) }),
        el('div', { class: 'entry-date', text: format_date(job.id) }),
      ]),
      el('span', { class: failed ? 'entry-status failed' : 'entry-status', text: label(job.status) }),
    ]),
    el('div', { class: 'entry-body' }, [
      el('p', { class: 'entry-message', text: String(job.message ?? '') }),
      el('pre', {
        class: 'entry-result',
        tabindex: '0',
        text: job.result === null || job.result === undefined
          ? '没有结果报告。中断搬迁后请检查部分目标副本。'
          : JSON.stringify(job.result, null, 2),
      }),
    ]),
  ]);
  return details;
}

function render_history_page() {
  const history = view.snapshot && Array.isArray(view.snapshot.history) ? view.snapshot.history : [];
  $('history-empty').hidden = history.length !== 0;
  const list = $('history-list');
  const seen = new Set();
  const ordered = [];
  for (const job of history) {
    let key = String(job.id);
    while (seen.has(key)) key += '+';
    seen.add(key);
    const content = JSON.stringify(job);
    let entry = history_entries.get(key);
    if (!entry || entry.content !== content) {
      const node = make_history_entry(job);
      if (entry && entry.node.open) node.open = true;
      if (entry) entry.node.replaceWith(node);
      entry = { content, node };
      history_entries.set(key, entry);
    }
    ordered.push(entry.node);
  }
  for (const key of [...history_entries.keys()]) {
    if (!seen.has(key)) {
      history_entries.get(key).node.remove();
      history_entries.delete(key);
    }
  }
  const current = list.children;
  let same = current.length === ordered.length;
  for (let i = 0; same && i < ordered.length; i++) same = current[i] === ordered[i];
  if (!same) list.replaceChildren(...ordered);
}

// ---------------------------------------------------------------------------
// Undo of the last Trash job: a "撤销" button on the finished Trash notice
// and in that job's history entry. Drawn on top of what the rest of the page
// renders, so it only adds buttons and never rebuilds a region.
// ---------------------------------------------------------------------------

// The id of the Trash job whose moves can still be undone, or null: the
// newest Trash job that moved files, unless an undo has fully run since.
function undoable_trash_id() {
  const history = view.snapshot && Array.isArray(view.snapshot.history) ? view.snapshot.history : [];
  for (const job of history) {
    if (!job || job.kind !== 'trash') continue;
    const result = job.result && typeof job.result === 'object' ? job.result : null;
    if (result && result.undo === true) {
      if (job.status === 'completed') return null;
      continue; // a partial undo leaves files to try again
    }
    const moved = result && Array.isArray(result.moved) ? result.moved : [];
    return moved.length > 0 ? job.id : null;
  }
  return null;
}

function make_undo_button() {
  const button = el('button', { type: 'button', class: 'btn secondary undo-trash', text: '撤销' });
  button.title = '把上次移入废纸篓的文件移回原位置';
  button.addEventListener('click', () => {
    if (page_locked()) return;
    run_command('undo_trash', {});
  });
  return button;
}

// Puts exactly one button into `container` when `wanted`, none otherwise.
function place_undo_button(container, wanted) {
  if (!container) return;
  const existing = container.querySelector(':scope > .undo-trash');
  if (!wanted) {
    if (existing) existing.remove();
    return;
  }
  const button = existing || container.appendChild(make_undo_button());
  set_disabled(button, page_locked());
}

function render_undo_trash() {
  const target = undoable_trash_id();
  const job = snapshot_job();
  const finished_here = Boolean(job && job.kind === 'trash' && job.status && job.status !== 'running' &&
    target !== null && job.id === target);
  place_undo_button($('job-notice-region').querySelector('.notice.done'), finished_here);
  for (const [key, entry] of history_entries) {
    place_undo_button(entry.node.querySelector('.entry-body'), target !== null && key === String(target));
  }
}

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------

let dialog_opener = null;

function focusable_in(container) {
  return [...container.querySelectorAll('button, [href], input, [tabindex]:not([tabindex="-1"])')]
    .filter((node) => !node.disabled && !node.hidden);
}

function set_background_inert(inert) {
  if (!changed('inert', inert)) return;
  for (const node of [document.querySelector('.sidebar'), $('main')]) {
    if (inert) node.setAttribute('inert', '');
    else node.removeAttribute('inert');
    node.setAttribute('aria-hidden', inert ? 'true' : 'false');
  }
}

function open_dialog(which, opener) {
  dialog_opener = opener;
  if (which === 'trash') view.trash_open = true;
  else view.move_open = true;
  render();
  if (which === 'trash') $('trash-back').focus();
  else $('move-dialog').focus();
}

function close_dialogs() {
  view.trash_open = false;
  view.move_open = false;
  render();
  const opener = dialog_opener;
  dialog_opener = null;
  if (opener && opener.isConnected && !opener.disabled && opener.offsetParent !== null) opener.focus();
  else focus_fallback();
}

function focus_fallback() {
  const heading = $('page-heading');
  if (heading) heading.focus({ preventScroll: true });
}

function render_dialogs() {
  const trash = $('trash-backdrop');
  const move = $('move-backdrop');
  trash.hidden = !view.trash_open;
  move.hidden = !view.move_open;
  set_background_inert(view.trash_open || view.move_open);

  if (view.trash_open) {
    const names = selected_items().map((item) => item.name);
    const count = view.selection.size;
    set_text($('trash-summary'),
      `已选择 ${count} 个文件，逻辑大小 ${format_size(selected_size())}。文件不会永久删除，可从 Finder 废纸篓拖回原目录。`);
    set_text($('trash-names'), names.slice(0, 5).join('、') + (count > 5 ? ' …' : ''));
    set_disabled($('trash-confirm'), page_locked());
  }
  if (view.move_open) {
    set_text($('move-target'), view.plan && view.plan.plan ? String(view.plan.plan.target ?? '') : '');
  }
}

function on_keydown(event) {
  const open = view.trash_open ? $('trash-dialog') : view.move_open ? $('move-dialog') : null;
  if (!open) return;
  if (event.key === 'Escape') {
    // Only the Trash dialog may be dismissed with Escape.
    event.preventDefault();
    if (view.trash_open) close_dialogs();
    return;
  }
  if (event.key !== 'Tab') return;
  const nodes = focusable_in(open);
  if (nodes.length === 0) {
    event.preventDefault();
    return;
  }
  const first = nodes[0];
  const last = nodes[nodes.length - 1];
  const inside = open.contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

// ---------------------------------------------------------------------------
// Drawing and wiring
// ---------------------------------------------------------------------------

function render() {
  render_frame();
  render_error();
  render_banner();
  render_notice();
  render_breakdown();
  render_scan_page();
  render_move_page();
  render_history_page();
  render_undo_trash();
  render_dialogs();
}

function bind() {
  for (const button of document.querySelectorAll('[data-nav]')) {
    button.addEventListener('click', () => navigate(button.dataset.nav));
  }
  $('page-heading').setAttribute('tabindex', '-1');
  $('cancel-job').addEventListener('click', () => run_command('cancel', {}));

  // Scan page
  $('choose-scan').addEventListener('click', () => {
    view.plan = null;
    view.selection.clear();
    run_command('choose_folder', { kind: 'scan' });
  });
  $('start-scan').addEventListener('click', () => {
    view.limit = ROW_STEP;
    run_command('start_scan', {});
  });
  // Typing only redraws the rows, never the rest of the page.
  $('search').addEventListener('input', (event) => {
    view.search = event.target.value;
    view.limit = ROW_STEP;
    render_rows();
    sync_row_states();
  });
  for (const button of document.querySelectorAll('[data-filter]')) {
    button.addEventListener('click', () => {
      view.filter = button.dataset.filter;
      view.limit = ROW_STEP;
      render();
    });
  }
  $('show-more').addEventListener('click', () => {
    const first_new = rows.shown;
    view.limit += ROW_STEP;
    render_rows();
    sync_row_states();
    // The button goes away once everything is shown; keep the keyboard user
    // where the new rows begin.
    if ($('show-more').hidden) {
      const row = $('inventory-rows').rows[first_new];
      if (row) row.cells[0].firstChild.focus();
    }
  });
  $('inventory-rows').addEventListener('change', (event) => {
    const box = event.target;
    if (!(box instanceof HTMLInputElement) || box.type !== 'checkbox') return;
    toggle_item(Number(box.dataset.id), box.checked);
  });
  $('open-trash').addEventListener('click', (event) => {
    if (page_locked() || view.selection.size === 0) return;
    open_dialog('trash', event.currentTarget);
  });
  $('trash-back').addEventListener('click', close_dialogs);
  $('trash-confirm').addEventListener('click', () => {
    if (page_locked()) return;
    const ids = [...view.selection];
    close_dialogs();
    run_command('start_trash', { ids, confirmed: true });
  });

  // Relocation page
  $('choose-source').addEventListener('click', () => {
    view.plan = null;
    run_command('choose_folder', { kind: 'source' });
  });
  $('choose-destination').addEventListener('click', () => {
    view.plan = null;
    run_command('choose_folder', { kind: 'destination' });
  });
  $('check-plan').addEventListener('click', () => request_preflight());
  $('open-move').addEventListener('click', (event) => {
    if (page_locked() || !(view.plan && view.plan.ready === true)) return;
    open_dialog('move', event.currentTarget);
  });
  $('move-back').addEventListener('click', close_dialogs);
  $('move-confirm').addEventListener('click', () => {
    view.move_total = view.plan && view.plan.plan ? Number(view.plan.plan.bytes) || 0 : null;
    close_dialogs();
    view.plan = null;
    run_command('start_move', {});
  });

  // History page: a plain request, never disabled, failures left to the polls.
  $('refresh-history').addEventListener('click', () => {
    request_snapshot().catch(() => {});
  });

  document.addEventListener('keydown', on_keydown);
}

// ---------------------------------------------------------------------------
// Space breakdown: the folder map, its list form, the category totals and
// showing a file in the file manager
// ---------------------------------------------------------------------------

const CATEGORY_COLORS = Object.freeze({
  '安装文件': '#4f7fd9',
  '压缩包': '#cf8a2e',
  '视频': '#bf5680',
  '日志': '#58955c',
  '其他文件': '#768aa3',
});
// Entries of the folder list; smaller folders stay on the map only.
const BREAKDOWN_LIST_LIMIT = 100;
// Tiles drawn as buttons at most; smaller ones are painted (see draw_treemap).
const TREEMAP_BUTTON_LIMIT = 300;

const breakdown = {
  key: null,       // the inventory the answer belongs to
  data: null,      // the `breakdown` answer, or null
  trail: [],       // folder names from the scanned folder to the shown one
  rest: false,     // the shown folder's "其他" part is picked
  drawn: null,     // what the map was last drawn for
  draw_ms: null,   // how long the last map took to lay out and draw
  menu_id: null,   // the inventory id the row menu acts on
  painted: [],     // painted tiles of the map: their box and child index
};

function breakdown_children(node) {
  return node && Array.isArray(node.children) ? node.children : [];
}

function breakdown_node(trail) {
  let node = breakdown.data ? breakdown.data.folders : null;
  for (const name of trail) {
    node = breakdown_children(node).find((child) => !child.rest && child.name === name) || null;
    if (!node) return null;
  }
  return node;
}

function breakdown_prefix(trail) {
  const root = breakdown.data.root;
  const base = root.endsWith('/') ? root : `${root}/`;
  return trail.length ? `${base}${trail.join('/')}/` : base;
}

// Part of the inventory filter: files inside the shown folder, or in its
// "其他" part (the folder's files outside its named subfolders).
function breakdown_filter_key() {
  return breakdown.data ? JSON.stringify([breakdown.trail, breakdown.rest]) : '';
}

function breakdown_accepts(item) {
  if (!breakdown.data || (breakdown.trail.length === 0 && !breakdown.rest)) return true;
  const prefix = breakdown_prefix(breakdown.trail);
  if (!item.path.startsWith(prefix)) return false;
  if (!breakdown.rest) return true;
  for (const child of breakdown_children(breakdown_node(breakdown.trail))) {
    if (!child.rest && item.path.startsWith(`${prefix}${child.name}/`)) return false;
  }
  return true;
}

function share_text(part, whole) {
  const share = whole > 0 ? (100 * Number(part)) / Number(whole) : 0;
  return `${share.toFixed(share >= 10 || share === 0 ? 0 : 1)}%`;
}

function breakdown_label(node) {
  return node.rest ? '其他' : node.name;
}

function breakdown_describe(node, parent) {
  const whole = breakdown.data.folders.bytes;
  const files = `${format_count(node.files)} 个文件`;
  const rest = node.rest ? '（不在上面各文件夹中的文件）' : '';
  return `${breakdown_label(node)}${rest}，${format_size(node.bytes)}，${files}，占当前文件夹 ${share_text(node.bytes, parent.bytes)}，占全部 ${share_text(node.bytes, whole)}`;
}

function breakdown_open(node) {
  if (node.rest) {
    breakdown.rest = !breakdown.rest;
  } else {
    breakdown.trail = [...breakdown.trail, node.name];
    breakdown.rest = false;
  }
  view.limit = ROW_STEP;
  render();
}

function breakdown_go_to(depth) {
  breakdown.trail = breakdown.trail.slice(0, depth);
  breakdown.rest = false;
  view.limit = ROW_STEP;
  render();
}

function render_breakdown() {
  const scan = inventory();
  const section = $('breakdown');
  if (!scan) {
    if (breakdown.key !== null) Object.assign(breakdown, { key: null, data: null, trail: [], rest: false, drawn: null });
    section.hidden = true;
    return;
  }
  const key = inventory_key(scan);
  if (breakdown.key !== key) {
    Object.assign(breakdown, { key, data: null, trail: [], rest: false, drawn: null });
    invoke('breakdown', {}).then((answer) => {
      if (breakdown.key !== key) return;
      breakdown.data = answer;
      render();
    }, (error) => {
      view.error = error_text(error);
      render();
    });
  }
  section.hidden = !breakdown.data;
  if (!breakdown.data) return;
  if (!breakdown_node(breakdown.trail)) {
    breakdown.trail = [];
    breakdown.rest = false;
  }
  const width = $('treemap').clientWidth;
  const drawn_key = JSON.stringify([key, breakdown.trail, breakdown.rest, view.filter, width]);
  if (breakdown.drawn === drawn_key) return;
  breakdown.drawn = drawn_key;
  render_breakdown_chips();
  render_breakdown_trail();
  render_breakdown_list();
  if (width > 0) draw_treemap();
  const status = breakdown.trail.length || breakdown.rest
    ? `文件预览只显示“${[...breakdown.trail, ...(breakdown.rest ? ['其他'] : [])].join(' / ')}”中的文件。`
    : '';
  set_text($('breakdown-status'), status);
}

function render_breakdown_chips() {
  const chips = [];
  for (const total of breakdown.data.categories) {
    if (!total.count) continue;
    const pressed = view.filter === total.category;
    const dot = el('span', { class: 'cat-dot', 'aria-hidden': 'true' });
    dot.style.background = CATEGORY_COLORS[total.category] || CATEGORY_COLORS['其他文件'];
    chips.push(el('button', {
      type: 'button',
      class: 'chip-btn',
      'aria-pressed': String(pressed),
      'data-category': total.category,
      title: pressed ? '显示全部分类' : `只看${total.category}`,
    }, [dot, total.category, el('small', { text: `${format_count(total.count)} 个 · ${format_size(total.bytes)}` })]));
  }
  $('breakdown-chips').replaceChildren(...chips);
}

function render_breakdown_trail() {
  const root = breakdown.data.root;
  const names = [root.split('/').filter(Boolean).pop() || root, ...breakdown.trail];
  if (breakdown.rest) names.push('其他');
  const parts = [];
  names.forEach((name, depth) => {
    if (depth > 0) parts.push(el('span', { class: 'sep', 'aria-hidden': 'true', text: '/' }));
    if (depth === names.length - 1) {
      parts.push(el('span', { 'aria-current': 'page', text: name, title: name }));
    } else {
      parts.push(el('button', { type: 'button', 'data-depth': String(depth), text: name, title: `回到 ${name}` }));
    }
  });
  $('breakdown-trail').replaceChildren(...parts);
}

function render_breakdown_list() {
  const node = breakdown_node(breakdown.trail);
  const children = breakdown_children(node);
  const items = [];
  if (breakdown.trail.length) {
    items.push(el('li', null, [el('button', { type: 'button', 'data-up': '1', 'aria-label': '返回上一级文件夹' }, [
      el('span', { 'aria-hidden': 'true', text: '↑' }), el('span', { class: 'bl-name', text: '上一级' }), el('span'),
    ])]));
  }
  children.slice(0, BREAKDOWN_LIST_LIMIT).forEach((child, index) => {
    const dot = el('span', { class: 'cat-dot', 'aria-hidden': 'true' });
    dot.style.background = CATEGORY_COLORS[child.category] || CATEGORY_COLORS['其他文件'];
    items.push(el('li', null, [el('button', {
      type: 'button',
      'data-index': String(index),
      'aria-pressed': child.rest ? String(breakdown.rest) : null,
      'aria-label': breakdown_describe(child, node),
      title: breakdown_describe(child, node),
    }, [
      dot,
      el('span', { class: 'bl-name', text: breakdown_label(child) }),
      el('span', { class: 'bl-size', text: `${format_size(child.bytes)} · ${share_text(child.bytes, node.bytes)}` }),
    ])]));
  });
  if (children.length > BREAKDOWN_LIST_LIMIT) {
    items.push(el('li', { class: 'small muted', text: `另有 ${children.length - BREAKDOWN_LIST_LIMIT} 个较小的文件夹` }));
  }
  if (children.length === 0) items.push(el('li', { class: 'small muted', text: '这里没有更小的文件夹。' }));
  $('breakdown-list').replaceChildren(...items);
}

// Squarified layout of the shown folder's subfolders, each with its own
// subfolders drawn faintly inside; colour by the category holding most bytes.
function draw_treemap() {
  const started = performance.now();
  const box = $('treemap');
  const node = breakdown_node(breakdown.trail);
  const width = box.clientWidth;
  const height = box.clientHeight;
  // Only two levels are drawn, so only two are laid out: the deeper ones of
  // a large breakdown would cost time and show nothing. A folder's children
  // add up to its bytes, so cutting there keeps every area exact.
  const depth_of = new Map([[node, 0]]);
  const has_children = (d) => {
    const depth = depth_of.get(d);
    if (depth >= 2 || !Array.isArray(d.children) || d.children.length === 0) return null;
    for (const child of d.children) depth_of.set(child, depth + 1);
    return d.children;
  };
  const layout = d3.hierarchy(node, has_children)
    .sum((d) => (has_children(d) ? 0 : Number(d.bytes) || 0))
    .sort((a, b) => b.value - a.value);
  // Each tile keeps room at its top for its name and size above the faint
  // tiles of its subfolders.
  d3.treemap().tile(d3.treemapSquarify).size([width, height]).paddingOuter(2).paddingInner(2)
    .paddingTop((d) => (d.depth === 1 ? 34 : 2))(layout);

  // Tiles large enough to read and point at are buttons; the many small ones
  // of a wide folder are painted on one canvas and found by position, which
  // keeps the page quick with thousands of folders.
  const index_of = new Map(breakdown_children(node).map((child, i) => [child, i]));
  const canvas = el('canvas', { 'aria-hidden': 'true' });
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(width * ratio));
  canvas.height = Math.max(1, Math.round(height * ratio));
  const paint = canvas.getContext('2d');
  paint.scale(ratio, ratio);
  const tiles = [];
  const painted = [];
  const top = layout.children || [layout];
  top.forEach((cell) => {
    const w = cell.x1 - cell.x0;
    const h = cell.y1 - cell.y0;
    if (w < 1 || h < 1) return;
    const data = cell.data;
    const index = cell === layout ? -1 : index_of.get(data);
    const colour = CATEGORY_COLORS[data.category] || CATEGORY_COLORS['其他文件'];
    if (tiles.length >= TREEMAP_BUTTON_LIMIT || w < 24 || h < 16) {
      paint.fillStyle = colour;
      paint.fillRect(cell.x0, cell.y0, w, h);
      painted.push({ x0: cell.x0, y0: cell.y0, x1: cell.x1, y1: cell.y1, index });
      return;
    }
    const tile = el('button', {
      type: 'button',
      class: data.rest ? 'tm-tile rest' : 'tm-tile',
      'data-index': String(index),
      'aria-pressed': data.rest ? String(breakdown.rest) : null,
      'aria-label': breakdown_describe(data, cell === layout ? data : node),
    });
    tile.style.cssText = `left:${cell.x0}px;top:${cell.y0}px;width:${w}px;height:${h}px;background:${colour}`;
    // Subfolders only hint at what is inside: the larger ones are enough.
    const subs = cell === layout || w < 30 || h < 30 ? [] : (cell.children || []).slice(0, 40);
    for (const sub of subs) {
      const sw = sub.x1 - sub.x0;
      const sh = sub.y1 - sub.y0;
      if (sw < 4 || sh < 4) continue;
      const inner = el('span', { class: 'tm-sub', 'aria-hidden': 'true' });
      inner.style.cssText = `left:${sub.x0 - cell.x0}px;top:${sub.y0 - cell.y0}px;width:${sw}px;height:${sh}px`;
      tile.append(inner);
    }
    if (w > 38 && h > 25) tile.append(el('span', { class: 'tm-label', text: breakdown_label(data), 'aria-hidden': 'true' }));
    if (w > 56 && h > 38) tile.append(el('span', { class: 'tm-size', text: format_size(data.bytes), 'aria-hidden': 'true' }));
    tiles.push(tile);
  });
  breakdown.painted = painted;
  box.replaceChildren(canvas, ...tiles);
  $('treemap-tip').hidden = true;
  breakdown.draw_ms = performance.now() - started;
}

// The painted tile under a point of the map, as its child index.
function painted_index_at(x, y) {
  for (const cell of breakdown.painted || []) {
    if (x >= cell.x0 && x < cell.x1 && y >= cell.y0 && y < cell.y1) return cell.index;
  }
  return null;
}

function breakdown_child_at(index) {
  const node = breakdown_node(breakdown.trail);
  return index < 0 ? node : breakdown_children(node)[index] || null;
}

function show_treemap_tip(index, x, y) {
  const child = breakdown_child_at(index);
  const tip = $('treemap-tip');
  if (!child) {
    tip.hidden = true;
    return;
  }
  const parent = index < 0 ? child : breakdown_node(breakdown.trail);
  const whole = breakdown.data.folders.bytes;
  tip.replaceChildren(
    el('b', { text: breakdown_label(child) }),
    `${format_size(child.bytes)} · ${format_count(child.files)} 个文件`,
    el('br'),
    `占当前文件夹 ${share_text(child.bytes, parent.bytes)} · 占全部 ${share_text(child.bytes, whole)}`,
  );
  tip.hidden = false;
  const area = $('treemap');
  const left = Math.max(0, Math.min(x + 12, area.clientWidth - tip.offsetWidth));
  const top = y + 14 + tip.offsetHeight > area.clientHeight ? Math.max(0, y - tip.offsetHeight - 8) : y + 14;
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
}

function reveal_item(id) {
  invoke('reveal', { id }).catch((error) => {
    view.error = error_text(error);
    render();
  });
}

function make_reveal_button(item) {
  return el('button', {
    type: 'button',
    class: 'reveal-btn',
    'data-reveal': String(item.id),
    title: '在文件管理器中显示',
    'aria-label': `在文件管理器中显示 ${item.name}`,
  }, [icon('#i-folder')]);
}

function close_row_menu() {
  const menu = $('row-menu');
  if (menu.hidden) return;
  menu.hidden = true;
  breakdown.menu_id = null;
}

function open_row_menu(id, x, y, opener) {
  const menu = $('row-menu');
  breakdown.menu_id = id;
  menu.hidden = false;
  menu.style.left = `${Math.min(x, window.innerWidth - menu.offsetWidth - 4)}px`;
  menu.style.top = `${Math.min(y, window.innerHeight - menu.offsetHeight - 4)}px`;
  menu.opener = opener;
  $('row-menu-reveal').focus();
}

function bind_breakdown() {
  $('breakdown-chips').addEventListener('click', (event) => {
    const chip = event.target.closest('[data-category]');
    if (!chip) return;
    view.filter = view.filter === chip.dataset.category ? '全部' : chip.dataset.category;
    view.limit = ROW_STEP;
    render();
  });
  $('breakdown-trail').addEventListener('click', (event) => {
    const button = event.target.closest('[data-depth]');
    if (button) breakdown_go_to(Number(button.dataset.depth));
  });
  const activate = (event) => {
    const target = event.target.closest('[data-index], [data-up]');
    const painted = event.target instanceof HTMLCanvasElement ? painted_index_at(event.offsetX, event.offsetY) : null;
    if (!target && painted === null) return;
    if (target && target.dataset.up) {
      breakdown_go_to(breakdown.trail.length - 1);
    } else {
      const child = breakdown_child_at(target ? Number(target.dataset.index) : painted);
      if (child && child !== breakdown_node(breakdown.trail)) breakdown_open(child);
    }
    // The drawn entries are new: keep a keyboard user in the same place.
    const keep = !target || target.closest('#treemap') ? '#treemap .tm-tile' : '#breakdown-list button';
    if (event.detail === 0) document.querySelector(keep)?.focus();
  };
  $('treemap').addEventListener('click', activate);
  $('breakdown-list').addEventListener('click', activate);
  $('treemap').addEventListener('mousemove', (event) => {
    const area = $('treemap').getBoundingClientRect();
    const x = event.clientX - area.left;
    const y = event.clientY - area.top;
    const tile = event.target.closest('.tm-tile');
    const index = tile ? Number(tile.dataset.index) : painted_index_at(x, y);
    if (index === null) {
      $('treemap-tip').hidden = true;
      return;
    }
    show_treemap_tip(index, x, y);
  });
  $('treemap').addEventListener('mouseleave', () => { $('treemap-tip').hidden = true; });
  $('treemap').addEventListener('focusin', (event) => {
    const tile = event.target.closest('.tm-tile');
    if (tile) show_treemap_tip(Number(tile.dataset.index), tile.offsetLeft + 6, tile.offsetTop + 6);
  });
  $('treemap').addEventListener('focusout', () => { $('treemap-tip').hidden = true; });
  window.addEventListener('resize', () => render());

  // A button in each row, and the same action in the row's context menu.
  $('inventory-rows').addEventListener('click', (event) => {
    const button = event.target.closest('[data-reveal]');
    if (button) reveal_item(Number(button.dataset.reveal));
  });
  $('inventory-rows').addEventListener('contextmenu', (event) => {
    const row = event.target.closest('tr[data-id]');
    if (!row) return;
    event.preventDefault();
    let { clientX: x, clientY: y } = event;
    if (x === 0 && y === 0) {
      const rect = row.getBoundingClientRect();
      x = rect.left + 40;
      y = rect.bottom;
    }
    open_row_menu(Number(row.dataset.id), x, y, document.activeElement);
  });
  $('row-menu-reveal').addEventListener('click', () => {
    const id = breakdown.menu_id;
    const opener = $('row-menu').opener;
    close_row_menu();
    if (opener && opener.isConnected) opener.focus();
    if (id !== null) reveal_item(id);
  });
  $('row-menu').addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' && event.key !== 'Tab') return;
    event.preventDefault();
    const opener = $('row-menu').opener;
    close_row_menu();
    if (opener && opener.isConnected) opener.focus();
  });
  document.addEventListener('mousedown', (event) => {
    if (!$('row-menu').contains(event.target)) close_row_menu();
  });
  $('table-scroll').addEventListener('scroll', close_row_menu);
}

function start() {
  bind();
  bind_breakdown();
  render();
  poll();
  setInterval(poll, 1000);
}

start();

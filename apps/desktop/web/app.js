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
// Names that cannot lie
// ---------------------------------------------------------------------------

// Characters that reorder or hide part of a name: bidirectional controls,
// zero-width characters and control characters. A name holding one is shown
// with the character spelled out and marked, never applied.
const HIDDEN_MARKS = /[\u0000-\u001f\u007f-\u009f\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;

function code_point_text(ch) {
  return `\\u${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

// Plain text for places that cannot hold markup (tooltips, labels).
function visible_plain(text) {
  return String(text ?? '').replace(HIDDEN_MARKS, code_point_text);
}

function append_marked(node, text) {
  let last = 0;
  const value = String(text ?? '');
  for (const match of value.matchAll(HIDDEN_MARKS)) {
    if (match.index > last) node.append(value.slice(last, match.index));
    node.append(el('span', { class: 'hidden-mark', title: '不可见字符', text: code_point_text(match[0]) }));
    last = match.index + match[0].length;
  }
  if (last < value.length) node.append(value.slice(last));
  return node;
}

// A name or path isolated from the text around it, with hidden characters
// made visible.
function name_node(text, cls) {
  return append_marked(el('bdi', cls ? { class: cls } : null), text);
}

// A path shown with the ellipsis in the middle: the folder part gives way,
// the last part (the one that tells files apart) stays.
function middle_path(text, cls) {
  const value = String(text ?? '');
  const cut = value.lastIndexOf('/', value.length - 2);
  const head = cut > 0 ? value.slice(0, cut + 1) : '';
  const tail = cut > 0 ? value.slice(cut + 1) : value;
  return el('bdi', { class: `mid-path ${cls || ''}`.trim(), title: visible_plain(value) }, [
    head ? append_marked(el('span', { class: 'mid-head' }), head) : null,
    append_marked(el('span', { class: 'mid-tail' }), tail),
  ]);
}

// ---------------------------------------------------------------------------
// Readable answers: what the shell's texts mean and what to do next
// ---------------------------------------------------------------------------

// [pattern, meaning, next step]. The shell's own text is always shown as it
// is; these go beside it.
const KNOWN_TEXTS = [
  [/^target already exists; refusing to overwrite$/, '目标位置已有同名的文件或文件夹，为免覆盖已拒绝。', '另选目标父文件夹，或检查并移走那个同名项目后重新检查。'],
  [/^source and target overlap \(including symlink aliases\)$/, '源目录与目标互相包含（也包括经符号链接到达的情况），复制会把自己套进去。', '选择源目录之外的目标位置。'],
  [/^source must be an existing readable directory$/, '源目录不存在、不是文件夹或无法读取。', '重新选择源目录。'],
  [/^target parent must be an existing directory$/, '目标父文件夹不存在或不是文件夹。', '重新选择目标位置。'],
  [/^scan incomplete: /, '源目录里有无法读取的项目，没能完整清点。', '检查提示中路径的权限后重新检查搬迁计划。'],
  [/^could not determine target free space$/, '无法读取目标磁盘的可用空间。', '确认目标磁盘仍然连接后重试。'],
  [/^not enough free inodes on the target file system/, '目标磁盘可新建的文件数量（inode）不够存放全部文件。', '换一块磁盘，或先在目标磁盘上减少文件数量。'],
  [/^unsupported file type: /, '源目录中有命名管道、套接字或设备文件，无法复制。', '移走这些特殊文件后重新检查。'],
  [/^special files are not supported$/, '源目录中有命名管道、套接字或设备文件，无法复制。', '移走这些特殊文件后重新搬迁到空目标。'],
  [/^symbolic links the destination cannot hold: /, '目标磁盘的文件系统不能保存符号链接，复制后这些链接会丢失。', '选择能保存符号链接的目标磁盘，或先处理这些链接后重新检查。'],
  [/^files larger than the destination allows /, '有文件超过目标文件系统允许的单个文件大小。', '选择支持大文件的目标磁盘（例如 exFAT），或先移走这些文件。'],
  [/^names that collide once case is folded: /, '有名称只差大小写的项目，目标不区分大小写，它们会互相覆盖。', '先给其中之一改名，或选择区分大小写的目标磁盘。'],
  [/^names holding characters the destination refuses: /, '有名称含有目标文件系统不接受的字符（如 : * ? " < > | \\）。', '先改名后重新检查，或另选目标磁盘。'],
  [/^names longer than the destination allows /, '有名称超过目标文件系统允许的长度。', '先缩短名称后重新检查，或另选目标磁盘。'],
  [/^permission bits not kept by the destination /, '目标磁盘不保存权限位，而开始前没有确认过这项损失。', '重新检查搬迁计划，在确认对话框中确认会丢失的内容后，再搬迁到空目标。'],
  [/^modification time not kept by the destination: /, '目标磁盘没有保存修改时间，而开始前没有确认过这项损失。', '重新检查搬迁计划，在确认对话框中确认会丢失的内容后，再搬迁到空目标。'],
  [/^destination/i, '目标位置的检查没有通过。', '按提示处理目标位置，或另选目标后重新检查。'],
  [/^preflight refused: /, '开始复制前再次预检没有通过，没有复制任何文件。', '回到“复制搬迁”重新检查搬迁计划。'],
  [/^cancelled; source preserved, partial target retained$/, '已按你的要求取消。源目录没有改动，目标中可能留有部分副本。', '需要时在“复制搬迁”页把部分副本移到废纸篓，再重新搬迁。'],
  [/^source changed or content mismatch; source and partial target preserved$/, '复制期间源文件有变化，或副本与源内容不一致。源目录没有改动，部分副本保留。', '停止修改源文件，把部分副本移到废纸篓后重新搬迁。'],
  [/^reference verification failed; source preserved$/, '副本中有脚本的解释器仍指向副本之外，路径验证没有通过。源目录保留。', '查看列出的脚本，修正它们的首行后再使用副本。'],
  [/^file changed since scan; rescan required$/, '扫描后文件被修改过，为安全起见没有移动。', '重新扫描后再决定。'],
  [/^path changed or now traverses a symlink; rescan required$/, '文件路径变了，或现在经过符号链接，没有移动。', '重新扫描后再决定。'],
  [/^selection outside approved folder$/, '文件已不在扫描的文件夹内，没有移动。', '重新扫描后再决定。'],
  [/^protected path$/, '文件位于受保护的位置（隐藏项目、应用包等），没有移动。', '无需处理。'],
  [/^only regular, non-symlink files can be selected$/, '只有普通文件（不是符号链接）可以移入废纸篓。', '重新扫描后再决定。'],
  [/^Error during a `trash` operation: |`trashItemAtURL` failed|failed: /, '系统废纸篓没有接受这个文件。', '在文件管理器中检查该文件的权限。'],
  [/^scan cancelled$/, '扫描已按你的要求取消。', '需要时重新开始扫描。'],
  [/\(os error 2\)$/, '文件或文件夹已不存在。', '重新扫描或重新选择文件夹。'],
  [/\(os error (1|13)\)$/, '没有访问权限。', '检查权限后重试。'],
  [/\(os error 28\)$/, '磁盘已满。', '腾出空间后重试。'],
  [/\(os error \d+\)$/, '系统报告了错误。', '检查提示中的路径后重试。'],
];

function explain(text) {
  const value = String(text ?? '');
  for (const [pattern, meaning, next] of KNOWN_TEXTS) {
    if (pattern.test(value)) return { meaning, next };
  }
  return null;
}

// "<path>: <reason>" entries: the reason is the first tail that is a known
// text, so a path holding ": " stays whole.
function split_entry(text) {
  const value = String(text ?? '');
  let at = value.indexOf(': ');
  while (at >= 0) {
    const reason = value.slice(at + 2);
    if (explain(reason)) return { path: value.slice(0, at), reason };
    at = value.indexOf(': ', at + 2);
  }
  const last = value.lastIndexOf(': ');
  return last > 0 ? { path: value.slice(0, last), reason: value.slice(last + 2) } : { path: '', reason: value };
}

function explain_node(text) {
  const known = explain(text);
  if (!known) return null;
  return el('div', { class: 'explain' }, [
    el('span', { text: known.meaning }),
    el('span', { class: 'next-step', text: `下一步：${known.next}` }),
  ]);
}

// A loss of `destination_check` in Chinese (count and example path kept); a
// text of another form is shown as it is.
function loss_text(loss) {
  const value = String(loss ?? '');
  let m = /^permission bits not kept \(files become ([0-7]+)\): (\d+) \(first: (.*)\)$/s.exec(value);
  if (m) return `权限位不保留（变为 ${m[1]}）：${m[2]} 项，例如 ${m[3]}`;
  m = /^modification times kept only to (.+): (\d+) \(first: (.*)\)$/s.exec(value);
  if (m) return `修改时间只精确到 ${m[1]}：${m[2]} 项，例如 ${m[3]}`;
  m = /^extended attributes not kept: (\d+) \(first: (.*)\)$/s.exec(value);
  if (m) return `扩展属性不保留：${m[1]} 项，例如 ${m[2]}`;
  return value;
}

// The losses of the destination check held with the plan.
function plan_losses(answer) {
  const check = answer && answer.destination;
  return check && Array.isArray(check.losses) ? check.losses.map(String) : [];
}

const MOVE_NOT_PASSED = '搬迁副本验证未通过，源目录保留。报告：';
const SPACE_MARGIN = 67108864;

// The report a failed relocation carries inside its message.
function report_in_message(message) {
  const value = String(message ?? '');
  if (!value.startsWith(MOVE_NOT_PASSED)) return null;
  try {
    const report = JSON.parse(value.slice(MOVE_NOT_PASSED.length));
    return report && typeof report === 'object' ? report : null;
  } catch {
    return null;
  }
}

// 'preflight refused: ["…", "…"]; enough space: false' as its parts.
function refused_plan(message) {
  const match = /^preflight refused: (\[.*\]); enough space: (true|false)$/s.exec(String(message ?? ''));
  if (!match) return null;
  try {
    const problems = JSON.parse(match[1]);
    return Array.isArray(problems) ? { problems: problems.map(String), space: match[2] === 'true' } : null;
  } catch {
    return null;
  }
}

function list_of(value) {
  return Array.isArray(value) ? value : [];
}

function fact(text, cls) {
  return el('li', { class: cls || '' }, [text]);
}

function names_list(items, cls) {
  return el('ul', { class: `name-list ${cls || ''}`.trim() },
    items.map((item) => el('li', null, [typeof item === 'string' ? name_node(item) : item])));
}

// A Chinese summary of a job's outcome, shown above the raw report.
function summary_node(job) {
  const facts = [];
  const result = job.result;
  if (job.kind === 'scan' && result && typeof result === 'object') {
    facts.push(fact(`扫描了 ${format_count(result.files)} 个文件，共 ${format_size(result.bytes)}。`));
    facts.push(fact(`清单列出其中最大的 ${format_count(result.listed)} 个，没有默认勾选。`));
    const warnings = list_of(result.warnings);
    facts.push(fact(warnings.length ? `有 ${warnings.length} 个项目无法读取，已跳过（详见原始报告）。` : '没有无法读取的项目。'));
  } else if (job.kind === 'trash' && result && typeof result === 'object') {
    const moved = list_of(result.moved);
    const errors = list_of(result.errors);
    const reached = moved.length + errors.length;
    facts.push(fact(`已移入废纸篓 ${moved.length} / ${reached} 个文件，共 ${format_size(result.logical_bytes)}。文件可从废纸篓拖回原处。`));
    if (result.partial === true && errors.length === 0) facts.push(fact('任务被取消，后面的文件没有处理，仍在原处。', 'warn'));
    if (errors.length) {
      const rows = errors.map((entry) => {
        const { path, reason } = split_entry(entry);
        const known = explain(reason);
        return el('li', null, [
          name_node(path || reason, 'entry-name'),
          el('span', { class: 'reason', text: known ? known.meaning : reason }),
          known ? el('span', { class: 'next-step', text: `下一步：${known.next}` }) : null,
        ]);
      });
      facts.push(el('li', { class: 'warn' }, [`${errors.length} 个文件没有移动：`, el('ul', { class: 'name-list' }, rows)]));
    }
  } else if (job.kind === 'move') {
    const report = result && typeof result === 'object' ? result : report_in_message(job.message);
    if (report) facts.push(...move_facts(report));
  }
  if (facts.length === 0) {
    if (job.status === 'running') return null;
    const refused = refused_plan(job.message);
    if (refused) {
      facts.push(fact('开始复制前再次预检没有通过，没有复制任何文件。下一步：回到“复制搬迁”重新检查搬迁计划。'));
      for (const problem of refused.problems) facts.push(el('li', { class: 'bad' }, [name_node(problem), explain_node(problem)]));
      if (!refused.space) facts.push(fact('目标磁盘空间不足（需要文件大小再加 64.0 MB）。', 'bad'));
      return el('ul', { class: 'summary' }, facts);
    }
    const known = explain(job.message);
    if (known) facts.push(fact(`${known.meaning}下一步：${known.next}`));
    else if (job.status === 'interrupted') facts.push(fact('程序结束时任务仍在进行。搬迁的源目录没有改动，目标中可能有部分副本。下一步：检查后重新操作。'));
  }
  return facts.length ? el('ul', { class: 'summary' }, facts) : null;
}

function move_facts(report) {
  const facts = [];
  const fixed = report.fixed && typeof report.fixed === 'object' ? report.fixed : {};
  const verify = report.verify && typeof report.verify === 'object' ? report.verify : {};
  facts.push(fact(`已复制 ${format_count(report.copied_files)} 个文件，共 ${format_size(report.copied_bytes)}${report.content_verified === true ? '，内容一致（SHA-256 比对）' : ''}。`));
  facts.push(el('li', null, ['副本位置：', name_node(report.target, 'path')]));
  facts.push(el('li', null, ['源目录保留在：', name_node(report.source, 'path')]));
  const rewritten = list_of(fixed.rewritten);
  facts.push(fact(rewritten.length ? `已把 ${rewritten.length} 个文件中的路径引用改为指向副本。` : '没有需要改写的路径引用。'));
  const outside = list_of(verify.outside);
  const verify_errors = list_of(verify.errors);
  if (outside.length || verify_errors.length) {
    const rows = [];
    for (const ref of outside) rows.push(el('li', null, [name_node(ref), el('span', { class: 'reason', text: '解释器不在副本内，副本中的这个脚本仍会使用副本之外的程序。' })]));
    for (const error of verify_errors) rows.push(el('li', null, [name_node(error), explain_node(error)]));
    facts.push(el('li', { class: 'bad' }, [`路径验证未通过：${outside.length + verify_errors.length} 项。`, el('ul', { class: 'name-list' }, rows)]));
  } else if (verify.status === 'references_checked') {
    facts.push(fact(`路径验证通过：检查了 ${format_count(verify.checked)} 个脚本。`));
  } else {
    facts.push(fact('没有需要验证解释器的脚本。'));
  }
  for (const error of list_of(fixed.errors)) facts.push(el('li', { class: 'bad' }, [name_node(error), explain_node(error)]));
  return facts;
}

// The raw report, kept as it was, behind a disclosure (a button, so that a
// history entry holds no second <details>).
let raw_count = 0;
function raw_node(text, extra_class) {
  const id = `raw-${++raw_count}`;
  const pre = el('pre', { id, class: `raw-text ${extra_class || ''}`.trim(), tabindex: '0', text, hidden: true });
  const toggle = el('button', { type: 'button', class: 'raw-toggle', 'aria-expanded': 'false', 'aria-controls': id, text: '原始报告' });
  toggle.addEventListener('click', () => {
    const open = toggle.getAttribute('aria-expanded') !== 'true';
    toggle.setAttribute('aria-expanded', String(open));
    pre.hidden = !open;
  });
  return el('div', { class: 'raw-report' }, [toggle, pre]);
}

// Status styles: each final status has its own colour class and icon.
const STATE_ICON = Object.freeze({
  completed: '#i-check',
  partial: '#i-half',
  cancelled: '#i-stop',
  interrupted: '#i-pause',
  failed: '#i-alert',
  running: '#i-loader',
});

function state_class(status) {
  return `state-${STATE_ICON[status] ? status : 'other'}`;
}

function state_icon(status) {
  return icon(STATE_ICON[status] || '#i-check');
}

// ---------------------------------------------------------------------------
// Remembered context of jobs: what a history entry cannot carry itself
// ---------------------------------------------------------------------------

// The folders a job was started on, kept in the page's own storage so a
// history row can name them (a scan's record holds no folder).
const JOB_CONTEXT_KEY = 'roomwise.job-context';

function load_job_context() {
  try {
    const stored = JSON.parse(window.localStorage.getItem(JOB_CONTEXT_KEY) || '{}');
    return stored && typeof stored === 'object' ? stored : {};
  } catch {
    return {};
  }
}

function remember_job_context(job, snapshot) {
  if (!job || !job.id) return;
  const all = load_job_context();
  if (all[job.id]) return;
  const entry = { kind: job.kind };
  if (job.kind === 'scan') entry.folder = snapshot.scan_root;
  if (job.kind === 'move') {
    entry.source = snapshot.source;
    entry.destination = snapshot.destination;
  }
  all[job.id] = entry;
  const ids = Object.keys(all).sort((a, b) => Number(b) - Number(a));
  for (const id of ids.slice(40)) delete all[id];
  try {
    window.localStorage.setItem(JOB_CONTEXT_KEY, JSON.stringify(all));
  } catch {
    // Storage unavailable: rows fall back to what the record holds.
  }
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
  // What the Trash job was started with: its progress is shown against it.
  trash_total: null,
  // Phase details of the running relocation (`job_progress`).
  details: null,
  // Where the current phase began, for speed and time left.
  pace: null,
  only_ticked: false,
  // A failed job's notice the user closed (by job id).
  dismissed: 0,
  // The history entry "查看结果" asked for.
  open_entry: 0,
  // The plan's blocking references were acknowledged in the dialog.
  blocking_ack: false,
  // The destination's losses were acknowledged in the dialog.
  losses_ack: false,
  // The relocation seen copying: its later hashing is the comparison.
  copied_job: 0,
};

// Polls while a job runs come this often (a snapshot with a 3000-item
// inventory costs a few milliseconds; see the end-to-end figures).
const POLL_IDLE_MS = 1000;
const POLL_RUNNING_MS = 250;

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
  if (next && next.status === 'running' && (!previous || previous.id !== next.id)) remember_job_context(next, snapshot);
  if (next && next.kind === 'trash' && view.trash_total && view.trash_total.id === null && (!previous || previous.id !== next.id)) {
    view.trash_total.id = next.id;
  }
  view.snapshot = snapshot;
  render();
}

function poll() {
  return request_snapshot().then(() => (job_running() && snapshot_job().kind === 'move' ? request_details() : null)).catch((error) => {
    view.error = error_text(error);
    render();
  });
}

function request_details() {
  return invoke('job_progress', {}).then((details) => {
    view.details = details && typeof details === 'object' ? details : null;
    render_banner();
  }, () => {
    view.details = null;
  });
}

// Once a second, and faster while a job runs so that its progress moves.
function schedule_poll() {
  setTimeout(() => {
    poll().finally(schedule_poll);
  }, job_running() ? POLL_RUNNING_MS : POLL_IDLE_MS);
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
// snapshot is fetched afterwards. The destination check runs beside it and is
// held with the plan (`destination`); its refusals repeat the plan's and are
// not shown twice.
async function request_preflight() {
  view.busy = true;
  view.error = '';
  view.plan = null;
  render();
  try {
    const checked = invoke('destination_check', {}).catch(() => null);
    const answer = await invoke('preflight', {});
    const check = await checked;
    view.plan = answer && typeof answer === 'object' && answer.plan && typeof answer.plan === 'object' ? answer : null;
    if (view.plan) view.plan.destination = check && typeof check === 'object' ? check : null;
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
  $('selection-bar').hidden = view.page !== 'scan';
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

const STEPS = ['检查', '复制', '比对', '修复引用', '验证'];

// The step of a relocation among 检查 → 复制 → 比对 → 修复引用 → 验证.
function relocation_step(job, details) {
  switch (job.message) {
    case '准备中': return 1;
    case 'copying': return 2;
    case 'checking': {
      // Hashing reports counts of 0; what tells the two hashing steps apart
      // is the pass the details name, or having seen this job copy.
      if (view.copied_job === job.id) return 3;
      const pass = details && details.phase === job.message ? Number(details.hash_pass) : 0;
      return pass === 2 ? 3 : 1;
    }
    case 'rewriting': return 4;
    case 'verifying': return 5;
    default: return 0;
  }
}

// Work done against its total for the running job, in bytes; total 0 when
// the job has no known end (a scan, the last two relocation steps).
function job_figures(job) {
  const details = view.details && view.details.id === job.id && view.details.phase === job.message ? view.details : null;
  if (job.kind === 'move' && job.message === 'copying') view.copied_job = job.id;
  if (job.kind === 'move') {
    const total = details && Number(details.bytes_total) > 0 ? Number(details.bytes_total) : Number(view.move_total) || 0;
    if (job.message === 'copying') return { done: Number(job.bytes) || 0, total, pass: 'copy' };
    if (job.message === 'checking' && details && Number(details.hash_total) > 0) {
      return { done: Number(details.hashed_bytes) || 0, total: Number(details.hash_total), pass: `hash${details.hash_pass}` };
    }
    return { done: 0, total: 0, pass: job.message };
  }
  if (job.kind === 'trash' && view.trash_total && view.trash_total.id === job.id) {
    return { done: Number(job.bytes) || 0, total: view.trash_total.bytes, pass: 'trash' };
  }
  return { done: Number(job.bytes) || 0, total: 0, pass: job.message };
}

function format_time_left(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `剩余约 ${s} 秒`;
  if (s < 3600) return `剩余约 ${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `剩余约 ${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

// "41% · 16.4 MB / 39.5 MB · 3.2 MB/s · 剩余约 5 秒"; the speed is measured
// since the current phase began.
function progress_text(job, figures) {
  const now = performance.now();
  const pace_key = `${job.id}:${figures.pass}`;
  if (!view.pace || view.pace.key !== pace_key || figures.done < view.pace.done) {
    view.pace = { key: pace_key, at: now, done: figures.done };
  }
  const parts = [];
  if (figures.total > 0) {
    const done = Math.min(figures.done, figures.total);
    parts.push(`${Math.floor((done / figures.total) * 100)}%`);
    parts.push(`${format_size(done)} / ${format_size(figures.total)}`);
  }
  const seconds = (now - view.pace.at) / 1000;
  if (seconds >= 0.25 && figures.done > view.pace.done) {
    const speed = (figures.done - view.pace.done) / seconds;
    if (job.kind === 'scan') parts.push(`${format_count(Math.round((Number(job.files) || 0) / Math.max(seconds, 0.5)))} 个文件/秒`);
    else parts.push(`${format_size(speed)}/s`);
    if (figures.total > figures.done && speed > 0) parts.push(format_time_left((figures.total - figures.done) / speed));
  }
  return parts.join(' · ');
}

function render_banner() {
  const job = snapshot_job();
  const banner = $('job-banner');
  if (!job || job.status !== 'running') {
    banner.hidden = true;
    drawn.banner = null;
    view.pace = null;
    return;
  }
  const figures = job_figures(job);
  const details = view.details && view.details.id === job.id ? view.details : null;
  const step = job.kind === 'move' ? relocation_step(job, details) : 0;
  const key = JSON.stringify([job.id, job.kind, job.message, job.files, job.bytes, job.path, figures, step]);
  banner.hidden = false;
  if (!changed('banner', key)) return;
  set_text($('banner-title'), `${label(job.kind)} · ${label(job.message)}`);
  set_text($('banner-counts'), `${format_count(job.files)} 个文件 · ${format_size(job.bytes)}`);
  set_text($('banner-figures'), progress_text(job, figures));
  const path = $('banner-path');
  path.replaceChildren(name_node(job.path || ''));
  path.title = visible_plain(job.path || '');
  const stepper = $('banner-steps');
  stepper.hidden = step === 0;
  if (step > 0) {
    stepper.replaceChildren(...STEPS.map((name, i) => {
      const state = i + 1 < step ? 'done' : i + 1 === step ? 'current' : 'todo';
      return el('li', { class: `step ${state}`, 'aria-current': state === 'current' ? 'step' : null }, [
        el('span', { class: 'step-dot', 'aria-hidden': 'true', text: state === 'done' ? '✓' : String(i + 1) }),
        el('span', { text: name }),
      ]);
    }));
  }
  const progress = $('banner-progress');
  progress.hidden = !(figures.total > 0);
  if (figures.total > 0) {
    const done = Math.min(figures.done, figures.total);
    const percent = (done / figures.total) * 100;
    $('banner-progress-fill').style.width = `${percent.toFixed(1)}%`;
    progress.setAttribute('aria-valuenow', String(Math.floor(percent)));
    progress.setAttribute('aria-valuetext', `${format_size(done)} / ${format_size(figures.total)}`);
    progress.setAttribute('aria-label', job.message === 'checking' ? '比对进度' : job.kind === 'trash' ? '移入废纸篓进度' : '复制进度');
  }
}

function notice_text(job) {
  let message = String(job.message ?? '');
  const status_label = label(job.status);
  // "部分完成。部分完成，请检查……" says the status twice.
  if (message.startsWith(`${status_label}，`)) message = message.slice(status_label.length + 1);
  const report = report_in_message(message);
  if (report) message = MOVE_NOT_PASSED.slice(0, -'报告：'.length);
  return `${label(job.kind)}：${status_label}。${message}`;
}

function render_notice() {
  const job = snapshot_job();
  const show = Boolean(job && job.status && job.status !== 'running' && view.dismissed !== job.id);
  const key = show ? JSON.stringify([job.id, job.kind, job.status, job.message]) : '';
  if (!changed('notice', key)) return;
  const region = $('job-notice-region');
  if (!show) {
    const had_focus = region.contains(document.activeElement);
    region.replaceChildren();
    if (had_focus) focus_fallback();
    return;
  }
  const results = el('button', { type: 'button', class: 'btn secondary', text: '查看结果' });
  results.addEventListener('click', () => open_history_entry(job.id));
  const buttons = [results];
  if (job.status === 'failed') {
    const dismiss = el('button', { type: 'button', class: 'btn secondary', text: '知道了' });
    dismiss.addEventListener('click', () => {
      view.dismissed = job.id;
      render();
      focus_fallback();
    });
    buttons.push(dismiss);
  }
  const known = job.status !== 'completed' && job.status !== 'partial' ? explain(job.message) : null;
  const report = report_in_message(job.message);
  const body = el('div', { class: 'notice-body' }, [
    append_marked(el('span', { class: 'notice-text' }), notice_text(job)),
    known ? el('div', { class: 'explain' }, [el('span', { text: known.meaning }), el('span', { class: 'next-step', text: `下一步：${known.next}` })]) : null,
    report ? summary_node(job) : null,
    report ? raw_node(JSON.stringify(report, null, 2)) : null,
  ]);
  region.replaceChildren(el('div', { class: `notice done ${state_class(job.status)}${job.status === 'failed' ? ' failed' : ''}` }, [
    state_icon(job.status),
    body,
    el('div', { class: 'notice-buttons' }, buttons),
  ]));
}

function open_history_entry(id) {
  view.open_entry = id;
  navigate('history');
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
  if (view.only_ticked && !view.selection.has(item.id)) return false;
  if (!needle) return true;
  return `${item.name} ${item.path}`.toLowerCase().includes(needle);
}

// The item's path below the scanned folder: every row shares that prefix.
function relative_path(path) {
  const scan = inventory();
  const root = scan && typeof scan.root === 'string' ? scan.root.replace(/\/+$/, '') : '';
  const value = String(path ?? '');
  return root && value.startsWith(`${root}/`) ? value.slice(root.length + 1) : value;
}

function make_row(item) {
  const ticked = view.selection.has(item.id);
  const box = el('input', { type: 'checkbox', 'aria-label': `选择 ${visible_plain(item.name)}` });
  box.checked = ticked;
  box.disabled = page_locked();
  box.dataset.id = String(item.id);
  const row = el('tr', { class: ticked ? 'ticked' : '' }, [
    el('td', null, [box]),
    el('td', null, [
      el('div', { class: 'cell-name-line' }, [
        el('div', { class: 'cell-name', title: visible_plain(item.name) }, [name_node(item.name)]),
        make_reveal_button(item),
      ]),
      el('div', { class: 'cell-path', title: visible_plain(item.path) }, [middle_path(relative_path(item.path))]),
      el('div', { class: 'cell-full' }, [name_node(item.path)]),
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
  const key = JSON.stringify([rows.inventory_key, view.filter, view.search, view.only_ticked, breakdown_filter_key()]);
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
  render_tick_tools();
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

function render_tick_tools() {
  const scan = inventory();
  const only = $('only-ticked');
  only.hidden = !scan;
  if (only.getAttribute('aria-pressed') !== String(view.only_ticked)) only.setAttribute('aria-pressed', String(view.only_ticked));
  const tick_all = $('tick-shown');
  tick_all.hidden = !scan;
  const room = MAX_SELECTION - view.selection.size;
  const untick = scan ? rows.visible.filter((item) => !view.selection.has(item.id)).length : 0;
  set_disabled(tick_all, page_locked() || untick === 0 || room <= 0);
  set_text($('tick-shown-label'), untick > room && room > 0 ? `勾选当前显示的全部（最多再选 ${room} 个）` : '勾选当前显示的全部');
}

// A Trash job takes at most this many files.
const MAX_SELECTION = 3000;

// Ticks every item the filter and search show, in their order, up to the
// limit of one Trash job.
function tick_shown() {
  if (page_locked()) return;
  for (const item of rows.visible) {
    if (view.selection.size >= MAX_SELECTION) break;
    view.selection.add(item.id);
  }
  render();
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

function space_short(plan) {
  if (plan.target_free == null) return null;
  const needed = (Number(plan.bytes) || 0) + SPACE_MARGIN;
  const free = Number(plan.target_free) || 0;
  return needed < free ? null : { needed, free };
}

function plan_blocks_verification(answer) {
  return Boolean(answer && answer.plan && (Number(answer.plan.blocking) || 0) > 0);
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
  const ready = answer.ready === true;
  const blocking = Number(plan.blocking) || 0;
  $('plan-heading').textContent = ready ? '空间与路径预检通过' : '预检未通过';
  card.classList.toggle('not-ready', !ready);
  card.classList.toggle('will-fail', ready && blocking > 0);
  $('plan-paths').replaceChildren(
    name_node(String(plan.source ?? '')),
    el('br'),
    '→ ',
    name_node(String(plan.target ?? '')),
  );
  // The plan's file count is shown as a plain number, without grouping.
  $('plan-files').textContent = `${plan.files ?? 0} 个文件`;
  $('plan-bytes').textContent = format_size(plan.bytes);
  $('plan-free').textContent = `目标可用：${plan.target_free == null ? '未知' : format_size(plan.target_free)}`;

  // What will happen, in a sentence.
  const outcome = [];
  if (ready && blocking === 0) {
    outcome.push('将复制到上面的目标，再逐个比对内容，修复支持的路径引用并验证副本。源目录不会改动。');
  } else if (ready) {
    outcome.push(`会复制并比对内容，但有 ${blocking} 个脚本的解释器在源目录之外，副本中无法改写，路径验证一定不会通过：任务会以“失败”结束，完整的副本仍会留在目标中，源目录不会改动。`);
  } else {
    outcome.push('现在开始会被拒绝，不会复制任何文件。请先处理下面的问题。');
  }
  $('plan-outcome').replaceChildren(...outcome.map((text) => el('p', { text })));

  const problems = [];
  for (const problem of Array.isArray(plan.problems) ? plan.problems : []) {
    problems.push(el('div', { class: 'problem-item' }, [
      append_marked(el('p', { class: 'problem' }), String(problem)),
      explain_node(problem),
    ]));
  }
  const short = space_short(plan);
  if (short) {
    problems.push(el('div', { class: 'problem-item space-short' }, [
      el('div', { class: 'problem-title', text: '目标磁盘空间不足' }),
      el('div', { class: 'explain' }, [
        el('span', { text: `需要 ${format_size(short.needed)}（文件 ${format_size(plan.bytes)} + 保留 64.0 MB），目标可用 ${format_size(short.free)}，还差 ${format_size(short.needed - short.free + 1)}。` }),
        el('span', { class: 'next-step', text: '下一步：选择空间更大的目标磁盘，或先在目标磁盘上腾出空间。' }),
      ]),
    ]));
  }
  if (blocking > 0) {
    problems.push(el('p', { class: 'problem', text: `发现 ${blocking} 个外部引用；副本可能无法通过路径验证。源目录将保留。` }));
    const refs = Array.isArray(plan.outside_refs) ? plan.outside_refs : [];
    if (refs.length) {
      problems.push(el('div', { class: 'refs' }, [
        el('div', { class: 'refs-title', text: '这些脚本的解释器在源目录之外（脚本 -> 解释器）：' }),
        names_list(refs.map(String), 'refs-list'),
        el('div', { class: 'explain' }, [el('span', { class: 'next-step', text: '下一步：可以先改为使用源目录内的解释器（例如项目自己的虚拟环境），或接受副本验证失败后手动检查这些脚本。' })]),
      ]));
    }
  }
  $('plan-problems').replaceChildren(...problems);
  render_plan_destination(answer.destination);
  card.hidden = false;
}

// The destination's type and what it would lose; what it cannot hold at all
// is among the problems above.
function render_plan_destination(check) {
  const box = $('plan-destination');
  if (!check || typeof check !== 'object') {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const parts = [el('p', { class: 'plan-fs' }, [
    '目标文件系统：',
    el('strong', { text: String(check.type ?? '未知') }),
    check.probed === false ? '（未能实测，按类型推断）' : '',
  ])];
  const blockers = Array.isArray(check.blockers) ? check.blockers : [];
  if (blockers.length) {
    parts.push(el('p', { class: 'problem', text: `目标无法如实保存 ${blockers.length} 类内容（见上方问题），不会开始复制。` }));
  }
  const losses = plan_losses({ destination: check });
  if (losses.length) {
    parts.push(el('p', { class: 'plan-losses-title', text: '复制后会丢失（文件内容不受影响，仍会逐个比对）：' }));
    parts.push(el('ul', { class: 'plan-losses', id: 'plan-losses' }, losses.map((loss) => el('li', { text: loss_text(loss) }))));
  }
  box.replaceChildren(...parts);
  box.hidden = false;
}

// ---------------------------------------------------------------------------
// History page
// ---------------------------------------------------------------------------

// Entries are kept by job id so that an opened report stays open while the
// list follows the polls.
const history_entries = new Map();

// One line that tells this job apart from its neighbours.
function history_detail(job) {
  const context = load_job_context()[job.id] || {};
  const result = job.result && typeof job.result === 'object' ? job.result : null;
  if (job.kind === 'scan') {
    const folder = context.folder;
    const parts = [];
    if (folder) parts.push(el('span', null, ['文件夹 ', name_node(folder, 'path')]));
    if (result) parts.push(`${format_count(result.files)} 个文件 · ${format_size(result.bytes)}`);
    return parts;
  }
  if (job.kind === 'trash') {
    if (result) {
      const moved = list_of(result.moved).length;
      const failed = list_of(result.errors).length;
      return [`${moved} 个文件 · ${format_size(result.logical_bytes)}${failed ? ` · ${failed} 个未移动` : ''}`];
    }
    return [`${format_count(job.files)} 个文件 · ${format_size(job.bytes)}`];
  }
  if (job.kind === 'move') {
    const report = result || report_in_message(job.message);
    const source = report ? report.source : context.source;
    const target = report ? report.target : context.destination;
    const parts = [];
    if (source || target) parts.push(el('span', { class: 'route' }, [name_node(source || '?', 'path'), ' → ', name_node(target || '?', 'path')]));
    if (report) parts.push(format_size(report.copied_bytes));
    return parts;
  }
  return [];
}

function make_history_entry(job) {
  const status = String(job.status ?? '');
  const detail = history_detail(job);
  const summary = summary_node(job);
  const raw = job.result === null || job.result === undefined
    ? null
    : raw_node(JSON.stringify(job.result, null, 2), 'entry-result');
  const details = el('details', { class: `history-entry ${state_class(status)}` }, [
    el('summary', null, [
      el('div', { class: 'entry-head' }, [
        el('div', { class: 'entry-kind', text: label(job.kind) }),
        el('div', { class: 'entry-date', text: format_date(job.id) }),
        detail.length ? el('div', { class: 'entry-detail' }, detail.flatMap((part, i) => (i ? [' · ', part] : [part]))) : null,
      ]),
      el('span', { class: status === 'failed' ? `entry-status failed ${state_class(status)}` : `entry-status ${state_class(status)}` }, [
        state_icon(status),
        el('span', { text: label(job.status) }),
      ]),
    ]),
    el('div', { class: 'entry-body' }, [
      append_marked(el('p', { class: 'entry-message' }), notice_message(job)),
      summary,
      report_in_message(job.message) ? raw_node(JSON.stringify(report_in_message(job.message), null, 2), 'message-report') : null,
      raw || el('pre', { class: 'entry-result placeholder', tabindex: '0', text: '没有结果报告。中断搬迁后请检查部分目标副本。' }),
    ]),
  ]);
  details.dataset.id = String(job.id);
  return details;
}

// The job's message; a failed relocation's embedded report is shown as the
// summary and the raw report below instead of inline.
function notice_message(job) {
  const message = String(job.message ?? '');
  const report = report_in_message(message);
  return report ? MOVE_NOT_PASSED.slice(0, -'报告：'.length) : message;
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
  if (view.open_entry && view.page === 'history') {
    const entry = history_entries.get(String(view.open_entry));
    if (entry) {
      view.open_entry = 0;
      entry.node.open = true;
      const summary = entry.node.querySelector('summary');
      summary.focus({ preventScroll: true });
      entry.node.scrollIntoView({ block: 'nearest' });
    }
  }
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
// The way back from a partial relocation target: after a relocation that
// failed, was cancelled or was interrupted, the relocation page offers to
// move the folder it had created to the Trash. Its own card; the Trash job
// it starts shows like any other.
// ---------------------------------------------------------------------------

// Failures that stop before the target folder is made: nothing to discard.
const NOTHING_CREATED = ['preflight refused: ', '无法写入部分副本记录'];

function partial_target_left() {
  const snapshot = view.snapshot;
  if (!snapshot) return false;
  const current = snapshot.job && snapshot.job.status ? snapshot.job : null;
  const latest = current || (Array.isArray(snapshot.history) ? snapshot.history[0] : null);
  if (!latest || latest.kind !== 'move') return false;
  if (!['failed', 'cancelled', 'interrupted'].includes(latest.status)) return false;
  const message = String(latest.message ?? '');
  return !NOTHING_CREATED.some((start) => message.startsWith(start)) && !message.includes('nothing was copied');
}

function render_discard_partial() {
  const left = partial_target_left();
  $('discard-partial').hidden = !left;
  set_disabled($('discard-partial-button'), !left || page_locked());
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
    const count = view.selection.size;
    set_text($('trash-summary'),
      `已选择 ${count} 个文件，逻辑大小 ${format_size(selected_size())}。文件不会永久删除，可从 Finder 废纸篓拖回原目录。`);
    const key = JSON.stringify([...view.selection]);
    if (changed('trash-names', key)) {
      $('trash-names').replaceChildren(...selected_items().map((item) => el('li', null, [
        name_node(item.name, 'dialog-name'),
        el('span', { class: 'dialog-size', text: format_size(item.bytes) }),
      ])));
    }
    set_disabled($('trash-confirm'), page_locked());
  }
  if (view.move_open) {
    $('move-target').replaceChildren(name_node(view.plan && view.plan.plan ? String(view.plan.plan.target ?? '') : ''));
    // Blocking references make the verification fail for certain: starting
    // anyway takes a second, explicit confirmation.
    const blocking = plan_blocks_verification(view.plan);
    $('move-blocking').hidden = !blocking;
    if (blocking) {
      set_text($('move-blocking-text'), `有 ${Number(view.plan.plan.blocking)} 个脚本的解释器在源目录之外，副本的路径验证一定不会通过，任务会以“失败”结束（副本保留，源目录不变）。`);
    }
    const ack = $('move-blocking-ack');
    if (ack.checked !== view.blocking_ack) ack.checked = view.blocking_ack;
    // Losses the destination check found are listed, and starting takes
    // their acknowledgement.
    const losses = plan_losses(view.plan);
    $('move-losses').hidden = losses.length === 0;
    if (changed('move-losses', JSON.stringify(losses))) {
      $('move-losses-list').replaceChildren(...losses.map((loss) => el('li', { text: loss_text(loss) })));
    }
    const losses_ack = $('move-losses-ack');
    if (losses_ack.checked !== view.losses_ack) losses_ack.checked = view.losses_ack;
    set_disabled($('move-confirm'), (blocking && !view.blocking_ack) || (losses.length > 0 && !view.losses_ack));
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
  render_discard_partial();
  render_dialogs();
}

function bind() {
  for (const button of document.querySelectorAll('[data-nav]')) {
    button.addEventListener('click', () => navigate(button.dataset.nav));
  }
  $('page-heading').setAttribute('tabindex', '-1');
  $('cancel-job').addEventListener('click', () => run_command('cancel', {}));
  $('discard-partial-button').addEventListener('click', () => {
    if (page_locked()) return;
    run_command('discard_partial', {});
  });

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
    render_tick_tools();
  });
  for (const button of document.querySelectorAll('[data-filter]')) {
    button.addEventListener('click', () => {
      view.filter = button.dataset.filter;
      view.limit = ROW_STEP;
      render();
    });
  }
  $('only-ticked').addEventListener('click', () => {
    view.only_ticked = !view.only_ticked;
    view.limit = ROW_STEP;
    render();
  });
  $('tick-shown').addEventListener('click', tick_shown);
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
    view.trash_total = { id: null, bytes: selected_size() };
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
  $('move-back').addEventListener('click', () => {
    view.blocking_ack = false;
    view.losses_ack = false;
    close_dialogs();
  });
  $('move-losses-ack').addEventListener('change', (event) => {
    view.losses_ack = event.target.checked;
    render();
  });
  $('move-blocking-ack').addEventListener('change', (event) => {
    view.blocking_ack = event.target.checked;
    render();
  });
  $('move-confirm').addEventListener('click', () => {
    if (plan_blocks_verification(view.plan) && !view.blocking_ack) return;
    if (plan_losses(view.plan).length > 0 && !view.losses_ack) return;
    view.blocking_ack = false;
    view.losses_ack = false;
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
    items.push(el('li', null, [el('button', { type: 'button', 'data-up': '1', title: '返回上一级文件夹' }, [
      el('span', { 'aria-hidden': 'true', text: '↑' }), el('span', { class: 'bl-name', text: '上一级' }), el('span'),
    ])]));
  }
  children.slice(0, BREAKDOWN_LIST_LIMIT).forEach((child, index) => {
    const dot = el('span', { class: 'cat-dot', 'aria-hidden': 'true' });
    dot.style.background = CATEGORY_COLORS[child.category] || CATEGORY_COLORS['其他文件'];
    // Named by what it shows (name, size, share), so a spoken command
    // matches it; the full account is its description.
    items.push(el('li', null, [el('button', {
      type: 'button',
      'data-index': String(index),
      'aria-pressed': child.rest ? String(breakdown.rest) : null,
      title: breakdown_describe(child, node),
    }, [
      dot,
      el('span', { class: 'bl-name', text: breakdown_label(child) }),
      ' ',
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
    .paddingTop((d) => (d.depth === 1 ? 36 : 2))(layout);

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
    // The shown name and size begin the tile's accessible name, in the same
    // order and apart from each other.
    if (w > 38 && h > 25) {
      const text = el('span', { class: 'tm-text', 'aria-hidden': 'true' }, [el('span', { class: 'tm-label', text: breakdown_label(data) })]);
      if (w > 56 && h > 38) text.append(' ', el('span', { class: 'tm-size', text: format_size(data.bytes) }));
      tile.append(text);
    }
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
  poll().finally(schedule_poll);
}

start();

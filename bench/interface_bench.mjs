// Interface figures with a real browser against `larkspur --serve`.
//
// Intercepted: the scan answer and the event stream are served by the page's
// own request interception, so that only the interface is measured:
//   1. from the scan answer (20,000 operations, in the compact form the
//      window asks for) to the drawn plan tree;
//   2. from "tidy:ai:done" after 5,000 streamed "tidy:ai:op" events to the
//      updated tree;
//   3. toggling a folder checkbox that covers 5,000 operations.
// Real path: for each size, a tree on disk, the command line's plan, apply and
// undo on it, then the window's scan, untick of the biggest top folder,
// execute, undo and memory, all against the real program.
//   node bench/interface_bench.mjs BUILD/cmd/larkspur/larkspur [ROUNDS] [SIZES]
// ROUNDS of the intercepted part (0 skips it); SIZES like 20000,200000.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';

const here = dirname(fileURLToPath(import.meta.url));
process.env.LARKSPUR_BINARY = process.argv[2] || process.env.LARKSPUR_BINARY;
const rounds = Number(process.argv[3] ?? 5);
const { startServer, launchBrowser, newPage } = await import(join(here, '../frontend/e2e/fixture.mjs'));
createRequire(import.meta.url);

const ROOT = '/bench/root';
const folders = ['Documents', 'Images', 'Videos', 'Music', 'Archives', 'Code', 'Spreadsheets', 'Presentations'];
function scanAnswer(n) {
  const ops = [];
  for (let i = 0; i < n; i++) {
    const folder = folders[i % folders.length];
    const sub = i % 3 === 0 ? `/${2020 + (i % 5)}` : '';
    ops.push({ id: `op${i}`, type: 'move', sourceRel: `file-${i}.dat`, targetRel: `${folder}${sub}/file-${i}.dat`, sourceType: 'rule', confidence: 1 });
  }
  const pending = [];
  for (let i = 0; i < 5000; i++) pending.push(`pending-${i}.bin`);
  return { root: ROOT, files: [], unmatched: pending.length, unmatchedFiles: pending, plan: { taskId: 't', sourceRoot: ROOT, operations: ops } };
}

// The same answer as TidyScanCompact gives it: the plan in columns.
function compactAnswer(full) {
  const ops = full.plan.operations;
  const dirs = [];
  const dirAt = new Map();
  const dir = (rel) => {
    const d = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
    if (!dirAt.has(d)) dirAt.set(d, dirs.push(d) - 1);
    return dirAt.get(d);
  };
  const name = (rel) => rel.slice(rel.lastIndexOf('/') + 1);
  const kinds = [];
  const kindAt = new Map();
  const kind = (op) => {
    const k = { type: op.type, sourceType: op.sourceType, confidence: op.confidence };
    const key = JSON.stringify(k);
    if (!kindAt.has(key)) kindAt.set(key, kinds.push(k) - 1);
    return kindAt.get(key);
  };
  const plan = {
    taskId: full.plan.taskId,
    sourceRoot: full.plan.sourceRoot,
    count: ops.length,
    ids: ops.map((op) => op.id).join('/'),
    dirs,
    source: ops.map((op) => dir(op.sourceRel)),
    sourceNames: ops.map((op) => name(op.sourceRel)).join('/'),
    target: ops.map((op) => dir(op.targetRel)),
    targetNames: ops.map((op) => (name(op.targetRel) === name(op.sourceRel) ? '' : name(op.targetRel))).join('/'),
    kinds,
    kind: ops.map(kind),
    conflicts: [],
  };
  return { root: full.root, fileCount: ops.length, unmatched: full.unmatched, unmatchedFiles: full.unmatchedFiles, plan };
}

function aiStream() {
  let body = 'retry: 600000\n\n';
  const ops = [];
  for (let i = 0; i < 5000; i++) {
    const op = { id: `ai${i}`, type: 'move', sourceRel: `pending-${i}.bin`, targetRel: `AI Sorted/Group ${i % 50}/pending-${i}.bin`, sourceType: 'ai', confidence: 0.8 };
    ops.push(op);
    body += `data: ${JSON.stringify({ name: 'tidy:ai:op', data: { root: ROOT, op } })}\n\n`;
  }
  body += `data: ${JSON.stringify({ name: 'tidy:ai:done', data: { root: ROOT, ops } })}\n\n`;
  return body;
}

function fnv1a32(text) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// An AI server address of the user's own turns AI on, so the page starts the
// (intercepted) AI run after the scan; nothing is sent to it.
const server = rounds > 0 ? await startServer({ config: 'lark_api_url = "http://127.0.0.1:9/v1"\n' }) : null;
const chrome = rounds > 0 ? await launchBrowser() : null;
const results = { scan: [], ai: [], toggle: [] };
try {
  const full = scanAnswer(20000);
  // The AI run the page starts after the scan answers with its count; its
  // operations come from the intercepted event stream.
  const answers = {
    TidyScan: JSON.stringify({ result: full }),
    TidyScanCompact: JSON.stringify({ result: compactAnswer(full) }),
    TidyAI: JSON.stringify({ result: 5000 }),
  };
  const scanIds = Object.fromEntries(
    Object.keys(answers).map((m) => [String(fnv1a32(`larkspur/internal/app.App.${m}`)), m]),
  );
  const stream = aiStream();
  for (let r = 0; r < rounds; r++) {
    const { page, context, errors } = await newPage(chrome.browser);
    page.on('close', () => {});
    process.on('exit', () => errors.length && console.error(errors.join('\n')));
    let releaseEvents;
    const eventsGate = new Promise((res) => (releaseEvents = res));
    let scanAnsweredAt = 0;
    await page.route('**/api/events**', async (route) => {
      await eventsGate;
      await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: stream });
    });
    await page.route('**/api/call', async (route) => {
      const body = route.request().postDataJSON();
      const method = scanIds[String(body.id)] ?? String(body.name ?? '').replace('app.App.', '');
      if (answers[method] && Array.isArray(body.args) && body.args[0] === ROOT) {
        if (method !== 'TidyAI') scanAnsweredAt = Date.now();
        await route.fulfill({ status: 200, contentType: 'application/json', body: answers[method] });
        return;
      }
      await route.continue();
    });
    await page.goto(server.url);
    await page.locator('#tidy-path').fill(ROOT);
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    await page
      .getByRole('checkbox', { name: /^Include everything in Archives/ })
      .waitFor({ timeout: 60000 })
      .catch(async (e) => {
        await page.screenshot({ path: '/tmp/bench-fail.png' });
        throw e;
      });
    results.scan.push(Date.now() - scanAnsweredAt);

    const streamedAt = Date.now();
    releaseEvents();
    await page.getByRole('checkbox', { name: /^Include everything in AI Sorted/ }).waitFor({ timeout: 60000 });
    await page.waitForFunction(() => [...document.querySelectorAll('.aic')].some((e) => e.textContent?.replace(/\D/g, '') === '5000'), null, { timeout: 60000 });
    results.ai.push(Date.now() - streamedAt);

    // Documents holds 2,500 operations; AI Sorted 5,000.
    const ms = await page.evaluate(async () => {
      const box = document.querySelector('input[aria-label^="Include everything in AI Sorted"]');
      const t0 = performance.now();
      box.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      if (box.checked) throw new Error('toggle had no effect');
      return performance.now() - t0;
    });
    results.toggle.push(ms);
    await context.close();
  }
} finally {
  await chrome?.close();
  await server?.stop();
}
if (rounds > 0) {
console.log(`rounds: ${rounds}`);
console.log(`scan answer (20,000 ops) -> tree drawn: median ${median(results.scan)} ms  [${results.scan.join(', ')}]`);
console.log(`5,000 AI op events + done -> tree updated: median ${median(results.ai)} ms  [${results.ai.join(', ')}]`);
console.log(`folder toggle over 5,000 ops: median ${median(results.toggle).toFixed(1)} ms  [${results.toggle.map((x) => x.toFixed(1)).join(', ')}]`);
}

// ---- the real path ----------------------------------------------------------
// The same steps a user takes, against the real program on real trees, with
// the command line's figures on the same tree in the same run beside them.

const KINDS = ['pdf', 'jpg', 'mp3', 'zip', 'docx', 'png', 'txt', 'mkv'];

// A flat folder up to 20,000 files, else folders of 1,000 (scanned recursively).
function makeTree(n) {
  const root = mkdtempSync(join(tmpdir(), `larkspur-ibench-${n}-`));
  const per = n <= 20000 ? n : 1000;
  for (let i = 0; i < n; i++) {
    const dir = per === n ? root : join(root, `folder-${Math.floor(i / per)}`);
    if (i % per === 0 && dir !== root) mkdirSync(dir);
    writeFileSync(join(dir, `f${i}q${(i * 7919) % 100003}.${KINDS[i % KINDS.length]}`), "");
  }
  return { root, recursive: per !== n };
}

function timed(cmd, args, env) {
  const t0 = performance.now();
  const r = spawnSync(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return { ms: performance.now() - t0, out: r.stdout.toString() };
}

function cliFigures(bin, root, recursive) {
  const home = mkdtempSync(join(tmpdir(), 'larkspur-ibench-home-'));
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' };
  const rec = recursive ? ['--recursive'] : [];
  const find = timed('find', [root, '-type', 'f', '-printf', '%s %T@ %p\n'], env).ms;
  const plan = timed(bin, ['--tidy', root, ...rec, '--json'], env).ms;
  const apply = timed(bin, ['--tidy', root, ...rec, '--apply'], env).ms;
  const history = JSON.parse(timed(bin, ['--history', '--json'], env).out);
  const task = (Array.isArray(history) ? history : history.items)[0].id;
  const undo = timed(bin, ['--undo', task], env).ms;
  rmSync(home, { recursive: true, force: true });
  return { find, plan, apply, undo };
}

const peakKB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
const rssKB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);

// The longest time the page's main thread did not answer, from a 16 ms timer.
const PROBE = `(() => {
  const w = window;
  w.__lag = { max: 0, over100: 0, last: performance.now() };
  setInterval(() => {
    const t = performance.now();
    const gap = t - w.__lag.last - 16;
    if (gap > w.__lag.max) w.__lag.max = gap;
    if (gap > 100) w.__lag.over100++;
    w.__lag.last = t;
  }, 16);
})()`;
const resetLag = (page) => page.evaluate(() => Object.assign(window.__lag, { max: 0, over100: 0, last: performance.now() }));
const lag = (page) => page.evaluate(() => ({ max: window.__lag.max, over100: window.__lag.over100 }));

async function pageFigures(chrome, root, recursive) {
  const server = await startServer({ config: `scan_recursive = ${recursive}\n` });
  const { page, context } = await newPage(chrome.browser);
  const calls = [];
  page.on('requestfinished', (req) => {
    if (!req.url().endsWith('/api/call')) return;
    const t = req.timing();
    const at = Date.now();
    const entry = { at, ms: t.responseEnd, bytes: 0 };
    calls.push(entry);
    req.sizes().then((z) => (entry.bytes = z.responseBodySize + z.requestBodySize)).catch(() => {});
  });
  const out = {};
  try {
    await page.goto(server.url);
    await page.evaluate(PROBE);
    await page.locator('#tidy-path').fill(root);
    let t0 = Date.now();
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    const firstFolder = page.getByRole('checkbox', { name: /^Include everything in / }).first();
    await firstFolder.waitFor({ timeout: 600000 });
    out.scanPage = Date.now() - t0;
    out.scanCall = Math.max(...calls.filter((c) => c.at >= t0).map((c) => c.ms));
    await new Promise((r) => setTimeout(r, 200));
    out.scanBytes = Math.max(...calls.filter((c) => c.at >= t0).map((c) => c.bytes));
    out.serverAfterScanKB = rssKB(server.pid);

    // The top folder with the most operations.
    await page.getByRole('button', { name: 'Collapse all' }).click();
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.plan-row.folder')].map((r) => ({
        label: r.querySelector('input')?.getAttribute('aria-label') ?? '',
        n: Number((r.querySelector('.counts')?.textContent ?? '0').replace(/\D/g, '')),
        level: r.getAttribute('aria-level'),
      })),
    );
    const top = boxes.filter((b) => b.level === '1' && b.label).sort((a, b) => b.n - a.n)[0];
    out.untickFiles = top.n;
    out.untick = await page.evaluate(async (label) => {
      const box = [...document.querySelectorAll('input')].find((e) => e.getAttribute('aria-label') === label);
      const t = performance.now();
      box.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      if (box.checked) throw new Error('untick had no effect');
      return performance.now() - t;
    }, top.label);

    await resetLag(page);
    t0 = Date.now();
    await page.getByRole('button', { name: /^Move [\d,]+ files$/ }).click();
    // The confirmation shows unless the settings turned it off.
    await page.getByRole('dialog').getByRole('button', { name: 'Move Files' }).click({ timeout: 5000 }).catch(() => {});
    await page.getByText(/^Moved [\d,]+ items$/).waitFor({ timeout: 1800000 });
    out.executePage = Date.now() - t0;
    out.executeCall = Math.max(...calls.filter((c) => c.at >= t0).map((c) => c.ms));
    await new Promise((r) => setTimeout(r, 200));
    out.executeBytes = Math.max(...calls.filter((c) => c.at >= t0).map((c) => c.bytes));
    out.executeLag = await lag(page);

    t0 = Date.now();
    await page.getByRole('button', { name: 'Undo Last Move' }).click();
    await page.getByText(/^Moved [\d,]+ files? back$/).waitFor({ timeout: 1800000 });
    out.undoPage = Date.now() - t0;
    out.serverPeakKB = peakKB(server.pid);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    out.heapMB = (metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0) / 1048576;
  } finally {
    await context.close();
    await server.stop();
  }
  return out;
}

const sizes = (process.argv[4] || '20000,200000').split(',').map(Number).filter((n) => n > 0);
if (sizes.length > 0) {
  const chrome2 = await launchBrowser();
  try {
    console.log(`\nreal path; load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    for (const n of sizes) {
      const { root, recursive } = makeTree(n);
      try {
        const cli = cliFigures(process.env.LARKSPUR_BINARY, root, recursive);
        const ui = await pageFigures(chrome2, root, recursive);
        const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
        console.log(`${n.toLocaleString('en-US')} files${recursive ? ' (nested, recursive)' : ' (flat)'}:`);
        console.log(`  find stat walk ${s(cli.find)}; command line: plan ${s(cli.plan)}, --apply ${s(cli.apply)}, undo ${s(cli.undo)}`);
        const mb = (b) => `${(b / 1048576).toFixed(1)} MB`;
        console.log(`  press Scan to drawn tree ${s(ui.scanPage)} (scan call ${s(ui.scanCall)}, ${mb(ui.scanBytes)})`);
        console.log(`  untick a top folder of ${ui.untickFiles.toLocaleString('en-US')} files: ${ui.untick.toFixed(1)} ms`);
        console.log(`  press Execute to done ${s(ui.executePage)} (execute call ${s(ui.executeCall)}, ${mb(ui.executeBytes)} both ways); page's longest stall ${ui.executeLag.max.toFixed(0)} ms, stalls over 100 ms: ${ui.executeLag.over100}`);
        console.log(`  undo in the page ${s(ui.undoPage)}`);
        console.log(`  server: ${(ui.serverAfterScanKB / 1024).toFixed(0)} MB after scan, ${(ui.serverPeakKB / 1024).toFixed(0)} MB peak (${Math.round((ui.serverPeakKB * 1024) / n)} B per file); tab JS heap ${ui.heapMB.toFixed(0)} MB`);
      } finally {
        rmSync(root, { recursive: true, force: true });
      }
    }
  } finally {
    await chrome2.close();
  }
}

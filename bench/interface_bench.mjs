// Interface figures with a real browser against `larkspur --serve`:
//   1. from the TidyScan answer (20,000 operations) to the drawn plan tree;
//   2. from "tidy:ai:done" after 5,000 streamed "tidy:ai:op" events to the
//      updated tree;
//   3. toggling a folder checkbox that covers 5,000 operations.
// The scan answer and the event stream are served by the page's own request
// interception, so that only the interface is measured.
//   node bench/interface_bench.mjs BUILD/cmd/larkspur/larkspur [ROUNDS]
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
process.env.LARKSPUR_BINARY = process.argv[2] || process.env.LARKSPUR_BINARY;
const rounds = Number(process.argv[3] || 5);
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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer();
const chrome = await launchBrowser();
const results = { scan: [], ai: [], toggle: [] };
try {
  const answer = JSON.stringify({ result: scanAnswer(20000) });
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
      if (Array.isArray(body.args) && body.args[0] === ROOT && body.args.length === 2) {
        scanAnsweredAt = Date.now();
        await route.fulfill({ status: 200, contentType: 'application/json', body: answer });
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
  await chrome.close();
  await server.stop();
}
console.log(`rounds: ${rounds}`);
console.log(`scan answer (20,000 ops) -> tree drawn: median ${median(results.scan)} ms  [${results.scan.join(', ')}]`);
console.log(`5,000 AI op events + done -> tree updated: median ${median(results.ai)} ms  [${results.ai.join(', ')}]`);
console.log(`folder toggle over 5,000 ops: median ${median(results.toggle).toFixed(1)} ms  [${results.toggle.map((x) => x.toFixed(1)).join(', ')}]`);

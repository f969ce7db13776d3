// A plan of 20,000 files through the whole window: scan, untick a folder,
// execute, cancel in the middle of the run, undo. A page that freezes on big
// plans cannot press Cancel in time and fails here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, newPage, startServer, tempDir } from './fixture.mjs';

const FILES = 20000;
const KINDS = ['pdf', 'jpg', 'mp3', 'zip', 'docx'];

let server;
let chrome;
let dir;

before(async () => {
  server = await startServer();
  chrome = await launchBrowser();
  dir = tempDir('larkspur-big-');
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < FILES; i++) writeFileSync(join(dir, `file-${i}.${KINDS[i % KINDS.length]}`), '');
});
after(async () => {
  await chrome?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const atTop = () => readdirSync(dir, { withFileTypes: true }).filter((e) => e.isFile()).length;

describe('a big plan', () => {
  test('scan, untick, execute, a Cancel that stops the run, undo', async () => {
    const { page, errors, context } = await newPage(chrome.browser);
    await page.goto(server.url);
    await page.locator('#tidy-path').fill(dir);
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    const images = page.getByRole('checkbox', { name: /^Include everything in Images/ });
    await images.waitFor({ timeout: 60000 });

    await images.uncheck();
    assert.equal(await images.isChecked(), false);
    const main = page.getByRole('button', { name: /^Move [\d,]+ files$/ });
    const count = Number((/Move ([\d,]+) files/.exec(await main.textContent())?.[1] ?? '').replace(/,/g, ''));
    assert.equal(count, FILES - FILES / KINDS.length);

    await main.click();
    await page.getByRole('dialog').getByRole('button', { name: 'Move Files' }).click();
    // Once files are moving, Cancel must reach the native side before the
    // run is over.
    await page.waitForFunction(
      () => [...document.querySelectorAll('[role="status"]')].some((e) => /[1-9][\d,]* of [\d,]+/.test(e.textContent ?? '')),
      null,
      { timeout: 30000, polling: 50 },
    );
    await page.getByRole('button', { name: 'Cancel', exact: true }).click({ timeout: 30000 });
    await page.getByText('Execution cancelled').waitFor({ timeout: 30000 });
    const left = atTop();
    assert.ok(left > FILES / KINDS.length, `the run was not stopped: ${left} files left at the top`);
    const moved = FILES - left;

    assert.ok(moved > 0, 'nothing was moved before the Cancel');
    await page.getByRole('button', { name: 'Undo Last Move' }).click();
    await page.getByText(/^Moved [\d,]+ files? back$/).waitFor({ timeout: 60000 });
    assert.equal(atTop(), FILES);
    // The page answered throughout and is still drawing the plan.
    await images.waitFor({ timeout: 60000 });
    assert.deepEqual(errors.filter((e) => !/401|Failed to load resource/.test(e)), []);
    await context.close();
  });
});

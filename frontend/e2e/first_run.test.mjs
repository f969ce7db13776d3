// What a newcomer meets on a first run with no account and no service: AI
// off, sign-in errors that name their cause, and English screens with no
// Chinese text in them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifact, axe, launchBrowser, newPage, startCloudStub, startServer, tempDir } from './fixture.mjs';

let server;
let chrome;

before(async () => {
  server = await startServer();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await server?.stop();
});

const CJK = /[\u2E80-\u2FDF\u3000-\u303F\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF\uFF00-\uFFEF]+/g;

// The Chinese runs a screen shows, leaving out the language picker's own
// name for Chinese.
async function chineseOn(page) {
  const text = await page.evaluate(() => {
    const parts = [document.body.innerText];
    for (const el of document.querySelectorAll('[aria-label],[title],[placeholder]')) {
      for (const a of ['aria-label', 'title', 'placeholder']) parts.push(el.getAttribute(a) ?? '');
    }
    for (const el of document.querySelectorAll('.cm-content')) parts.push(el.textContent ?? '');
    return parts.join('\n');
  });
  return (text.replaceAll('简体中文', '').match(CJK) ?? []);
}

async function go(page, hash) {
  await page.evaluate((h) => (window.location.hash = h), hash);
}

describe('first run', () => {
  test('AI starts off, sign-in names the missing service, and no English screen shows Chinese', async () => {
    const dir = tempDir('larkspur-first-');
    for (const f of ['report.pdf', 'photo.jpg', 'song.mp3', 'data.xyz']) writeFileSync(join(dir, f), `content of ${f}\n`);
    mkdirSync(join(dir, 'sub'));
    const { page, context } = await newPage(chrome.browser, { viewport: { width: 920, height: 620 } });
    await page.goto(server.url);
    await page.waitForSelector('nav[aria-label]');
    const seen = {};
    // Every screen is read for Chinese text and checked with axe.
    const look = async (name, { check = true } = {}) => {
      seen[name] = await chineseOn(page);
      if (check) await axe(page, name);
    };

    await page.locator('#tidy-path').waitFor();
    await look('tidy start');
    // The first Tab offers a way past the title bar and the sidebar.
    await page.keyboard.press('Tab');
    const skip = page.getByRole('link', { name: 'Skip to content' });
    assert.equal(await skip.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'content');
    assert.equal(new URL(page.url()).hash, '#/tidy');
    const ai = page.getByRole('button', { name: 'Suggest with AI' });
    assert.equal(await ai.getAttribute('aria-pressed'), 'false');
    await page.locator('#tidy-path').fill(dir);
    await page.getByRole('button', { name: /^Scan$/ }).click();
    await page.getByRole('tree').waitFor();
    const notice = await page.getByRole('status').filter({ hasText: 'AI is off' }).textContent();
    assert.match(notice, /Enable AI suggestions in the toolbar/);
    assert.doesNotMatch(await page.locator('body').innerText(), /session has expired|AUTH_/);
    // With AI off the plan has the whole width.
    assert.equal(await page.locator('.ai-panel').count(), 0);

    // The plan takes the focus after the scan and is one Tab stop driven by
    // the tree keys.
    const tree = page.getByRole('tree');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'tree');
    const activeRow = () => page.evaluate(() => {
      const id = document.activeElement?.getAttribute('aria-activedescendant');
      return id ? document.getElementById(id)?.textContent ?? '' : '';
    });
    const first = await activeRow();
    await page.keyboard.press('End');
    const last = await activeRow();
    assert.notEqual(last, first);
    await page.keyboard.press('Home');
    assert.equal(await activeRow(), first);
    // Left collapses the open first folder, Right opens it again.
    const rowsOpen = await tree.getByRole('treeitem').count();
    await page.keyboard.press('ArrowLeft');
    assert.ok((await tree.getByRole('treeitem').count()) < rowsOpen);
    await page.keyboard.press('ArrowRight');
    assert.equal(await tree.getByRole('treeitem').count(), rowsOpen);
    // Down to its first file; Space unticks it.
    await page.keyboard.press('ArrowDown');
    const box = page.locator(`#${await tree.getAttribute('aria-activedescendant')} input[type=checkbox]`);
    assert.equal(await box.isChecked(), true);
    await page.keyboard.press(' ');
    assert.equal(await box.isChecked(), false);
    await page.keyboard.press(' ');
    // Type-ahead finds a row by its name.
    await page.keyboard.type('song');
    assert.match(await activeRow(), /song\.mp3/);
    // One Tab leaves the tree.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[role=tree]') === null), true);
    await look('tidy plan');
    await page.getByRole('button', { name: /^Move \d+ files/ }).click();
    await page.getByRole('dialog').waitFor();
    await look('tidy confirmation');
    await page.keyboard.press('Escape');
    // The focus goes back to the button that opened the dialog.
    await page.waitForFunction(() => /^Move \d+ files/.test(document.activeElement?.textContent ?? ''));

    await go(page, '#/rules');
    await page.getByText('Built-in').first().waitFor();
    await page.getByText('General', { exact: true }).waitFor();
    await look('rule packs');
    await page.getByRole('button', { name: 'Add Rules' }).click();
    await page.locator('.cm-content').getByText('id = "my-rule"').waitFor();
    await page.getByText('Press Esc, then Tab, to leave it.').waitFor();
    await look('new pack');
    await page.keyboard.press('Escape');

    await go(page, '#/history');
    await page.getByRole('button', { name: 'Refresh history' }).waitFor();
    await look('history');
    await go(page, '#/storage');
    await page.waitForTimeout(300);
    await look('large files');
    await go(page, '#/archive');
    await page.waitForTimeout(300);
    await look('archive');

    await go(page, '#/account');
    await page.getByRole('heading', { name: 'Sign in to your Larkspur account' }).waitFor();
    await look('account');
    await page.getByLabel('Email').fill('someone@example.com');
    await page.getByLabel('Password', { exact: true }).fill('secret-1');
    await page.getByLabel('Password', { exact: true }).press('Enter');
    await page.getByRole('alert').getByText('Larkspur is not connected to an account service.').waitFor();
    await page.screenshot({ path: artifact('account-no-service-en-light-920.png') });

    await go(page, '#/settings');
    for (const tab of ['General', 'Tray & Tidy', 'File Tidy', 'About']) {
      await page.getByRole('tab', { name: tab }).click();
      await page.waitForTimeout(200);
      await look(`settings ${tab}`);
    }
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await page.locator('.settings [role=status], .settings [role=alert]').first().waitFor();
    assert.doesNotMatch(await page.locator('.settings').innerText(), /Unexpected error/);
    await look('settings about checked');

    await page.goto(`${server.origin}/splash.html`);
    await page.waitForTimeout(800);
    await look('splash', { check: false });

    for (const [name, runs] of Object.entries(seen)) assert.deepEqual(runs, [], name);
    await context.close();
  });

  // An AI server that refuses the key: the plan the user reads stays as the
  // rules made it, the notice says AI could not help, and the files no rule
  // places move into Unsorted only when the user asks.
  test('a failing AI leaves the plan on screen as it is', async () => {
    const stub = await startCloudStub();
    const own = await startServer({ config: `locale = "en"\nlark_api_url = "${stub.base}"\nlark_api_key = "sk-refused"\n` });
    try {
      const dir = tempDir('larkspur-aifail-');
      for (const f of ['report.pdf', 'photo.jpg', 'song.mp3', 'data.xyz']) writeFileSync(join(dir, f), `content of ${f}\n`);
      const { page, context } = await newPage(chrome.browser, { viewport: { width: 920, height: 620 } });
      await page.goto(own.url);
      await page.locator('#tidy-path').fill(dir);
      // With an AI server set up, AI is on once the settings have loaded.
      await page.getByRole('button', { name: 'Suggest with AI', pressed: true }).waitFor();
      await page.getByRole('button', { name: /^Scan$/ }).click();
      await page.getByRole('tree').waitFor();
      const notice = page.getByRole('status').filter({ hasText: 'AI could not help this time' });
      await notice.waitFor();
      assert.match(await notice.textContent(), /The plan below stays as your rules made it\./);
      await page.getByText('No rule places these files; they stay where they are').waitFor();
      // Three files have a rule; data.xyz waits for the user.
      await page.getByRole('button', { name: 'Move 3 files' }).waitFor();
      await page.waitForTimeout(500);
      assert.equal(await page.getByRole('button', { name: 'Move 3 files' }).count(), 1);
      await page.screenshot({ path: artifact('tidy-ai-failed-en-light-920.png') });
      await notice.getByRole('button', { name: 'Put the 1 file no rule places in Unsorted' }).click();
      await page.getByRole('button', { name: 'Move 4 files' }).waitFor();
      await context.close();
    } finally {
      await own.stop();
      await stub.stop();
    }
  });
});

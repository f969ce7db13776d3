// The interface in a real browser against the real program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifact, axe, launchBrowser, newPage, startServer, tempDir } from './fixture.mjs';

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

function makeFolder(files) {
  const dir = tempDir('larkspur-tidy-');
  for (const f of files) {
    mkdirSync(join(dir, f, '..'), { recursive: true });
    writeFileSync(join(dir, f), `content of ${f}\n`);
  }
  return dir;
}

async function open(page, hash = '#/tidy') {
  await page.goto(server.url);
  await page.waitForSelector('nav[aria-label]');
  if (hash !== '#/tidy') await page.evaluate((h) => (window.location.hash = h), hash);
}

async function scanPath(page, dir) {
  await page.locator('#tidy-path').fill(dir);
  await page.getByRole('button', { name: /^(Scan|扫描)$/ }).click();
}

describe('tidy flow', () => {
  test('scan, untick a folder, execute, undo from history; files checked on disk', async () => {
    const dir = makeFolder(['report.pdf', 'invoice.pdf', 'photo.jpg', 'beach.png', 'song.mp3', 'data.xyz']);
    const { page, errors, context } = await newPage(chrome.browser);
    await open(page);
    // The token left the address bar and went to session storage.
    assert.equal(new URL(page.url()).hash, '#/tidy');
    await scanPath(page, dir);
    const tree = page.getByRole('tree');
    await tree.waitFor();
    // AI is off at first start: the notice says so
    // and the unmatched file goes to the unsorted folder.
    await page.getByText('AI is off').waitFor();
    const images = page.getByRole('checkbox', { name: /^Include everything in Images/ });
    await images.waitFor();
    await page.screenshot({ path: artifact('tidy-plan-en-light.png') });
    await axe(page, 'tidy, light');

    await images.uncheck();
    assert.equal(await images.isChecked(), false);
    const main = page.getByRole('button', { name: /^Move \d+ files/ });
    const label = await main.textContent();
    const count = Number(/Move (\d+) files/.exec(label)[1]);
    assert.ok(count >= 3, label);
    await main.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(`${count} files will be moved into the folders shown in the plan.`).waitFor();
    // "can be undone" is said once.
    assert.equal((await dialog.textContent()).match(/can be undone/g).length, 1);
    await page.getByRole('button', { name: 'Move Files' }).click();
    await page.getByText(`Moved ${count} items`).waitFor();
    await page.screenshot({ path: artifact('tidy-done-en-light.png') });

    // Images stayed, everything else moved into folders.
    assert.ok(existsSync(join(dir, 'photo.jpg')));
    assert.ok(existsSync(join(dir, 'beach.png')));
    assert.ok(!existsSync(join(dir, 'report.pdf')));
    assert.ok(!existsSync(join(dir, 'data.xyz')));
    const top = readdirSync(dir).sort();
    assert.ok(top.length >= 4, top.join(','));

    await page.evaluate(() => (window.location.hash = '#/history'));
    // Each row names the run it undoes.
    const undo = page.getByRole('button', { name: new RegExp(`^Undo the tidy of ${dir}`) }).first();
    await undo.waitFor();
    await page.getByRole('button', { name: 'Operation details' }).first().click();
    await page.getByText('report.pdf').first().waitFor();
    await page.screenshot({ path: artifact('history-en-light.png') });
    await axe(page, 'history, light');
    await undo.click();
    await page.getByText('Undone', { exact: true }).waitFor();
    await page.getByRole('status').getByText(/^Moved \d+ files back$/).waitFor();
    assert.ok(existsSync(join(dir, 'report.pdf')));
    assert.ok(existsSync(join(dir, 'data.xyz')));

    await page.emulateMedia({ colorScheme: 'dark' });
    await page.evaluate(() => localStorage.setItem('larkspur-theme', 'system'));
    await axe(page, 'history, dark');
    await page.screenshot({ path: artifact('history-en-dark.png') });
    await page.evaluate(() => (window.location.hash = '#/tidy'));
    await page.getByRole('tree').waitFor();
    await axe(page, 'tidy, dark');
    await page.screenshot({ path: artifact('tidy-plan-en-dark.png') });
    assert.deepEqual(errors.filter((e) => !/401|Failed to load resource/.test(e)), []);
    await context.close();
  });

  test('a scan of a missing folder says so and offers another folder', async () => {
    const { page, context } = await newPage(chrome.browser);
    await open(page);
    await scanPath(page, '/no/such/folder/anywhere');
    await page.getByText('Scan failed').waitFor();
    const alert = await page.getByRole('alert').textContent();
    assert.match(alert, /This folder does not exist\./);
    assert.doesNotMatch(alert, /Unexpected error/);
    // Choosing another folder is the main action.
    assert.equal(await page.locator('.btn.primary').textContent(), 'Choose Folder…');
    await context.close();
  });

  test('a cancelled scan offers to scan again', async () => {
    const dir = makeFolder(['a.pdf']);
    const { page, context } = await newPage(chrome.browser);
    // The scan's answer is held back until the cancel button was pressed,
    // and then answered as cancelled, the way the program answers a
    // cancelled scan.
    let release;
    const cancelled = new Promise((r) => (release = r));
    await page.route('**/api/call', async (route) => {
      const body = route.request().postDataJSON();
      if (body.args?.[0] === dir && body.args.length === 2) {
        await cancelled;
        await route.fulfill({ json: { result: { root: dir, files: null, unmatched: 0, cancelled: true, plan: null } } });
        return;
      }
      await route.continue();
    });
    await open(page);
    await scanPath(page, dir);
    await page.getByText('Scanning…').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    release();
    await page.getByText('Scan cancelled').waitFor();
    await page.unroute('**/api/call');
    await page.getByRole('button', { name: 'Rescan' }).last().click();
    await page.getByRole('tree').waitFor();
    await context.close();
  });
});

describe('language and theme', () => {
  test('switch at once, persist, and every screen is drawn in both', async () => {
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/settings');
    await page.locator('#set-lang').selectOption('zh-CN');
    await page.getByRole('link', { name: '开始整理' }).waitFor();
    await page.locator('#set-theme').selectOption('dark');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('larkspur-theme')), 'dark');
    // The choice reaches config.toml a moment later; a reload before that
    // would read the old record.
    const config = join(server.home, '.larkspur', 'config.toml');
    for (let end = Date.now() + 5000; Date.now() < end; ) {
      if (existsSync(config) && /^theme = "dark"/m.test(readFileSync(config, 'utf8'))) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.reload();
    await page.getByRole('link', { name: '历史记录' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');

    const dir = makeFolder(['报告.pdf', 'Movie.Name.2019.1080p.mkv', 'Movie.Name.2019.srt', 'x.bin']);
    for (const [lang, theme] of [['zh-CN', 'dark'], ['zh-CN', 'light'], ['en', 'light'], ['en', 'dark']]) {
      await page.evaluate((h) => (window.location.hash = h), '#/settings');
      await page.locator('#set-lang').selectOption(lang);
      await page.locator('#set-theme').selectOption(theme);
      await page.screenshot({ path: artifact(`settings-${lang}-${theme}.png`) });
      await page.evaluate((h) => (window.location.hash = h), '#/tidy');
      await page.reload();
      await page.locator('#tidy-path').waitFor();
      await page.screenshot({ path: artifact(`tidy-start-${lang}-${theme}.png`) });
      await scanPath(page, dir);
      await page.getByRole('tree').waitFor();
      await page.screenshot({ path: artifact(`tidy-plan-${lang}-${theme}.png`) });
      await page.getByRole('button', { name: /^Move \d+ files|^移动 \d+ 个文件/ }).click();
      await page.getByRole('dialog').waitFor();
      await page.screenshot({ path: artifact(`tidy-confirm-${lang}-${theme}.png`) });
      await page.keyboard.press('Escape');
      await page.evaluate((h) => (window.location.hash = h), '#/history');
      await page.waitForTimeout(200);
      await page.screenshot({ path: artifact(`history-${lang}-${theme}.png`) });
    }
    await context.close();
  });
});

describe('stand-alone pages', () => {
  test('the update page follows the state ranks and renders notes safely', async () => {
    const { page, context, errors } = await newPage(chrome.browser);
    await page.goto(`${server.origin}/update/en.html`);
    const state = () => page.locator('#app').getAttribute('data-state');
    const send = (name, data) => page.evaluate(([n, d]) => window.__larkspurUpdate.onEvent(n, d), [name, data]);
    assert.equal(await state(), 'checking');
    await send('updater:meta', { currentVersion: '1.4.0' });
    await send('updater:update-available', {
      version: '1.5.0',
      notes: '## New\n- faster <script>window.pwned=1</script>\n- [site](https://example.org)',
      artifact: { size: 5 * 1024 * 1024 },
    });
    assert.equal(await state(), 'available');
    assert.equal(await page.locator('#subtitle').textContent(), 'v1.4.0 → v1.5.0 · 5.0 MB');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.match(await page.locator('#notes').innerHTML(), /&lt;script&gt;/);
    await page.screenshot({ path: artifact('update-available-en.png') });
    await send('updater:download-started', { version: '1.5.0' });
    await send('updater:download-progress', { written: 1024 * 1024, total: 4 * 1024 * 1024, rate: 512 * 1024 });
    assert.equal(await page.locator('#progtext').textContent(), '25% · 1.0 MB / 4.0 MB');
    await send('updater:verifying');
    await send('updater:download-progress', { written: 2 * 1024 * 1024, total: 4 * 1024 * 1024 });
    assert.equal(await page.locator('#progtext').textContent(), '25% · 1.0 MB / 4.0 MB');
    await send('updater:update-ready');
    await send('updater:update-available', { version: '9' });
    assert.equal(await state(), 'ready');
    await send('updater:error', { message: 'disk full', stage: 'install' });
    await send('updater:update-ready');
    assert.equal(await state(), 'error');
    assert.equal(await page.locator('#errbox').textContent(), 'During install: disk full');
    await page.screenshot({ path: artifact('update-error-en.png') });

    await page.goto(`${server.origin}/update/zh-CN.html`);
    await send('updater:error', {});
    assert.equal(await page.locator('#errbox').textContent(), '发生未知错误');
    await page.goto(`${server.origin}/splash.html`);
    await page.locator('#status').waitFor();
    await page.evaluate(() => {
      document.getElementById('progress').style.width = '56%';
      document.getElementById('actions').classList.add('visible');
    });
    await page.screenshot({ path: artifact('splash.png') });
    // The inline scripts run under the policy (their hashes are allowed).
    assert.deepEqual(errors.filter((e) => /Content Security Policy/.test(e)), []);
    await context.close();
  });
});

describe('watch folders', () => {
  test('add by path, see it watched, a file is tidied by itself, pause, remove; drawn in both languages and themes', async () => {
    const dir = tempDir('larkspur-watch-');
    const { page, errors, context } = await newPage(chrome.browser);
    await open(page, '#/settings');
    // The screens before this one may have left another language saved.
    await page.locator('#set-lang').selectOption('en');
    await page.locator('#set-theme').selectOption('light');
    await page.getByRole('button', { name: 'Watch', exact: true }).waitFor();
    const field = page.locator('#watch-path');
    // A browser tab offers the typed path only: no folder panel, no window buttons.
    assert.equal(await page.getByRole('button', { name: 'Choose…' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: /^(Minimize|Maximize|Close)$/ }).count(), 0);
    await field.fill('Downloads');
    await page.getByRole('button', { name: 'Watch', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'full path' }).waitFor();
    await field.fill('/etc');
    await page.getByRole('button', { name: 'Watch', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'system folder' }).waitFor();
    // The typed folder is taken byte for byte: with a trailing blank it names
    // a folder that does not exist, not this one trimmed.
    await field.fill(dir + ' ');
    await page.getByRole('button', { name: 'Watch', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'does not exist' }).waitFor();
    assert.equal(await page.getByTestId('watch-row').count(), 0);
    await field.fill(dir);
    await page.getByRole('button', { name: 'Watch', exact: true }).click();
    const row = page.getByTestId('watch-row');
    await row.getByText('Watching').waitFor();
    assert.equal(await field.inputValue(), '');

    // A file saved into the folder is tidied after it settles; the row
    // reports the run.
    writeFileSync(join(dir, 'invoice.pdf'), '%PDF-1.4 invoice\n');
    await row.getByText('Last run: 1 file tidied').waitFor({ timeout: 20_000 });
    assert.equal(existsSync(join(dir, 'invoice.pdf')), false);

    // AI on for this watch: saved, still on after a reload. No AI is set up
    // here, so the next run goes by the rules and the row says why.
    const aiSwitch = row.getByRole('switch', { name: 'AI advice' });
    assert.equal(await aiSwitch.getAttribute('aria-checked'), 'false');
    await aiSwitch.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="watch-row"] [role="switch"]')?.getAttribute('aria-checked') === 'true');
    await page.reload();
    await row.getByText('Watching').waitFor();
    assert.equal(await aiSwitch.getAttribute('aria-checked'), 'true');
    writeFileSync(join(dir, 'contract.pdf'), '%PDF-1.4 contract\n');
    await row.getByTestId('watch-ai-fallback').filter({ hasText: 'AI is not set up' }).waitFor({ timeout: 20_000 });
    assert.equal(existsSync(join(dir, 'contract.pdf')), false);
    await axe(page, 'watch folders');

    for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
      await page.locator('#set-lang').selectOption(lang);
      await page.locator('#set-theme').selectOption(theme);
      await page.locator('#watch-title').scrollIntoViewIfNeeded();
      await page.screenshot({ path: artifact(`watch-${lang}-${theme}.png`), fullPage: true });
    }
    await page.locator('#set-lang').selectOption('en');
    await page.locator('#set-theme').selectOption('light');

    await aiSwitch.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="watch-row"] [role="switch"]')?.getAttribute('aria-checked') === 'false');
    await row.getByRole('button', { name: 'Pause' }).click();
    await row.getByText('Paused').waitFor();
    await row.getByRole('button', { name: 'Resume' }).click();
    await row.getByText('Watching').waitFor();
    await row.getByRole('button', { name: /^Stop watching/ }).click();
    await page.getByText('No folder is watched yet').waitFor();
    // The refused folders answer with an error status, which the browser logs.
    assert.deepEqual(errors.filter((e) => !e.includes('status of 422')), []);
    await context.close();
  });
});

// What has the focus, by its accessible label, and the row it sits in.
function focusedIn(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const row = el?.closest('[data-row]');
    return { label: el?.getAttribute('aria-label') ?? '', row: row ? Number(row.getAttribute('data-row')) : -1 };
  });
}

describe('history keys', () => {
  test('one file reads in the singular, and the history list is one Tab stop driven by the arrow keys', async () => {
    const { page, context } = await newPage(chrome.browser, { viewport: { width: 920, height: 620 } });
    await open(page);
    const dirs = [];
    for (const name of ['first', 'second']) {
      const dir = makeFolder([`${name}.pdf`]);
      // The second folder is chosen from the title bar, over the finished plan.
      if (dirs.length > 0) {
        await page.locator('.titlebar').getByRole('button', { name: 'Choose Folder…' }).click();
        await page.locator('#tidy-path-dialog').fill(dir);
        await page.locator('#tidy-path-dialog').press('Enter');
      } else {
        await scanPath(page, dir);
      }
      dirs.push(dir);
      await page.getByRole('button', { name: 'Move 1 file', exact: true }).click();
      await page.getByRole('dialog').getByText('1 file will be moved into the folder shown in the plan.').waitFor();
      await page.getByRole('button', { name: 'Move Files' }).click();
      await page.getByText('Moved 1 item', { exact: true }).waitFor();
    }
    await page.evaluate(() => (window.location.hash = '#/history'));
    const list = page.getByRole('list', { name: 'History' });
    await list.getByRole('button', { name: new RegExp(`^Undo the tidy of ${dirs[0]}`) }).waitFor();
    // The newest run is first; only one control of the list takes a Tab.
    await list.getByRole('button', { name: 'Operation details' }).first().focus();
    assert.equal(await list.locator('[tabindex="0"]').count(), 1);
    const steps = [
      ['ArrowDown', 'Operation details', 1],
      ['ArrowRight', `Undo the tidy of ${dirs[0]}`, 1],
      ['ArrowUp', `Undo the tidy of ${dirs[1]}`, 0],
      ['ArrowLeft', 'Operation details', 0],
      ['End', 'Operation details', -2],
      ['Home', 'Operation details', 0],
    ];
    const rows = await list.locator('[data-row]').count();
    for (const [key, label, row] of steps) {
      await page.keyboard.press(key);
      const at = await focusedIn(page);
      assert.ok(at.label.startsWith(label), `${key}: ${at.label}`);
      assert.equal(at.row, row < 0 ? rows + row + 1 : row, key);
    }
    assert.equal(await list.locator('[tabindex="0"]').count(), 1);
    // Enter opens the row's details; Tab leaves the list.
    await page.keyboard.press('Enter');
    await list.getByText('second.pdf').first().waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await page.getByRole('status').getByText('Moved 1 file back', { exact: true }).waitFor();
    assert.ok(existsSync(join(dirs[1], 'second.pdf')));
    // The focus stays in the row whose Undo button went away.
    await page.waitForFunction(() => document.activeElement?.closest('[data-row]')?.getAttribute('data-row') === '0');
    await page.keyboard.press('Tab');
    assert.equal((await focusedIn(page)).row, -1);
    await context.close();
  });
});

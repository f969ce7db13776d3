// The duplicates view of the large-file screen in a real browser against
// the real program: a copied folder and a copied file found, their copies
// moved to the Trash, the originals left in place.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifact, axe, launchBrowser, newPage, startServer } from './fixture.mjs';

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

function plant(dir, files) {
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    writeFileSync(join(dir, name), content);
  }
  return dir;
}

// Photos/ and its copy, a file with a copy beside it, and one unique file.
// The copies are older, so that the originals are kept.
function plantCopies(dir) {
  const photo = 'p'.repeat(4096);
  plant(dir, {
    'Photos/beach.jpg': photo,
    'Photos/2024/snow.jpg': 'snow'.repeat(500),
    'Photos (copy)/beach.jpg': photo,
    'Photos (copy)/2024/snow.jpg': 'snow'.repeat(500),
    'report.pdf': 'r'.repeat(3000),
    'report (copy).pdf': 'r'.repeat(3000),
    'unique.txt': 'only one',
  });
  const old = new Date('2020-05-01T12:00:00Z');
  for (const p of ['Photos (copy)/beach.jpg', 'Photos (copy)/2024/snow.jpg', 'Photos (copy)/2024', 'Photos (copy)', 'report (copy).pdf']) utimesSync(join(dir, p), old, old);
  return dir;
}

async function openDuplicates(page) {
  await page.goto(server.url);
  await page.waitForSelector('nav[aria-label]');
  await page.evaluate(() => (window.location.hash = '#/storage'));
  await page.getByRole('tab').nth(1).click();
  await page.waitForFunction(() => document.querySelector('#dup-root')?.value.endsWith('/Downloads'));
}

describe('duplicates', () => {
  test('scan a folder, move the copies to the Trash, keep the originals', async () => {
    const downloads = plantCopies(join(server.home, 'Downloads'));
    const { page, context, errors } = await newPage(chrome.browser);
    await openDuplicates(page);
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    await page.getByText(/^2 sets · /).waitFor();

    const grid = page.getByRole('grid', { name: 'Duplicates' });
    // Folder sets come before file sets; the kept copy of each is first and
    // marked, and only the other copies can be picked.
    const names = await grid.locator('.dcopy .name').allTextContents();
    assert.deepEqual(names, ['PhotosKept', 'Photos (copy)', 'report.pdfKept', 'report (copy).pdf']);
    assert.equal(await grid.getByRole('checkbox').count(), 2);
    // The list is one Tab stop; the arrow keys move inside it.
    assert.equal(await grid.locator('[tabindex="0"]').count(), 1);
    await grid.locator('[tabindex="0"]').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    assert.ok(await grid.getByRole('checkbox', { name: 'Select Photos (copy)' }).isChecked());
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Space');
    await page.getByText(/^2 selected · /).waitFor();
    assert.equal(await grid.locator('[tabindex="0"]').count(), 1);

    await axe(page, 'duplicates results');
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Move 2 copies to the Trash?').waitFor();
    await dialog.getByRole('button', { name: 'Move to Trash' }).click();
    await page.getByText('No duplicates were found here.').waitFor();
    await page.getByText('2 copies moved to the Trash').waitFor();

    const trash = join(server.home, '.local/share/Trash/files');
    assert.deepEqual(readdirSync(trash).sort(), ['Photos (copy)', 'report (copy).pdf']);
    assert.ok(existsSync(join(trash, 'Photos (copy)', '2024', 'snow.jpg')), 'the folder went whole');
    for (const kept of ['Photos/2024/snow.jpg', 'report.pdf', 'unique.txt']) assert.ok(existsSync(join(downloads, kept)), kept);
    assert.ok(!existsSync(join(downloads, 'Photos (copy)')));
    assert.deepEqual(errors.filter((e) => !/401|Failed to load resource/.test(e)), []);
    await context.close();
    rmSync(join(server.home, '.local/share/Trash'), { recursive: true, force: true });
  });

  test('a copy whose original went meanwhile stays, with the reason shown', async () => {
    const downloads = plantCopies(join(server.home, 'Downloads'));
    const { page, context } = await newPage(chrome.browser);
    await openDuplicates(page);
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    await page.getByText(/^2 sets · /).waitFor();
    rmSync(join(downloads, 'report.pdf'));
    await page.getByRole('checkbox', { name: 'Select report (copy).pdf' }).check();
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Move to Trash' }).click();
    await page.getByText('It is the last copy left of its set, so it stays.').waitFor();
    assert.ok(existsSync(join(downloads, 'report (copy).pdf')));
    await context.close();
    rmSync(downloads, { recursive: true, force: true });
  });
});

describe('looks', () => {
  test('duplicates in en and zh-CN, light and dark', async () => {
    plantCopies(join(server.home, 'Downloads'));
    for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
      const lang = locale === 'zh-CN' ? 'zh-CN' : 'en';
      const tag = `${lang}-${theme}`;
      const { page, context } = await newPage(chrome.browser, { locale, colorScheme: theme, viewport: { width: 920, height: 620 } });
      await openDuplicates(page);
      await page.screenshot({ path: artifact(`duplicates-start-${tag}.png`) });
      await page.locator('.dupview .storage-controls .btn.primary').click();
      await page.getByRole('grid').waitFor();
      await page.getByRole('grid').getByRole('checkbox').first().check();
      if (tag === 'zh-CN-dark' || tag === 'en-dark') await axe(page, `duplicates ${tag}`);
      await page.screenshot({ path: artifact(`duplicates-results-${tag}.png`) });
      await context.close();
    }
  });
});

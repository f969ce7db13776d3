// The archive, large files and robot screens in a real browser against the
// real program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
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

// ---- fixtures ---------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip of stored (uncompressed) entries.
function writeZip(path, entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const n = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += local.length + n.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  writeFileSync(path, Buffer.concat([...locals, dir, end]));
}

function makeFiles(dir, files) {
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    if (typeof content === 'number') {
      writeFileSync(join(dir, name), '');
      truncateSync(join(dir, name), content); // sparse: takes no disk space
    } else writeFileSync(join(dir, name), content);
  }
  return dir;
}

const MB = 1024 * 1024;

// The program's event stream, with some events of our own sent first (as
// the native side would send them) once gate resolves; later reconnections
// reach the program.
async function fakeEvents(page, events, gate = Promise.resolve()) {
  let first = true;
  await page.route('**/api/events**', async (route) => {
    if (!first) return route.continue();
    first = false;
    await gate;
    const body = `: connected\n\n${events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('')}`;
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body });
  });
}

async function open(page, hash) {
  await page.goto(server.url);
  await page.waitForSelector('nav[aria-label]');
  await page.evaluate((h) => (window.location.hash = h), hash);
}

async function typePath(page, button, path) {
  await page.getByRole('button', { name: button }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input').fill(path);
  await dialog.locator('button[type=submit]').click();
  await dialog.waitFor({ state: 'detached' });
}

// The robot window opens the page on its own route, with the session token
// already known.
async function openPet(page) {
  const token = new URL(server.url).hash.replace(/^#token=/, '');
  await page.addInitScript((t) => sessionStorage.setItem('larkspur.token', t), decodeURIComponent(token));
  await page.goto(`${server.origin}/#/pet`);
}

function emitsOf(page) {
  const emits = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/emit')) emits.push(r.postDataJSON());
  });
  return emits;
}

// ---- archive ------------------------------------------------------------------

describe('archive', () => {
  test('extract a zip with progress, then tidy its output', async () => {
    const dir = tempDir('larkspur-arc-');
    const zip = join(dir, 'docs.zip');
    writeZip(zip, { 'report.pdf': 'pdf', 'photo.jpg': 'jpg', 'notes.txt': 'txt' });
    const { page, context, errors } = await newPage(chrome.browser);
    // The batch's answer waits until its progress events were shown.
    let release;
    const shown = new Promise((r) => (release = r));
    await page.route('**/api/call', async (route) => {
      const body = route.request().postDataJSON();
      if (Array.isArray(body.args?.[0]) && body.args[0][0] === zip) {
        const response = await route.fetch();
        await shown;
        return route.fulfill({ response });
      }
      return route.continue();
    });
    await open(page, '#/archive');
    await page.getByText('No archives yet').waitFor();
    // A typed path that is not an archive is refused with a reason.
    await page.getByRole('button', { name: 'Add Archives…' }).click();
    await page.getByRole('dialog').locator('input').fill(join(dir, 'notes.txt'));
    await page.getByRole('dialog').locator('button[type=submit]').click();
    await page.getByRole('dialog').getByText('Only .zip, .tar.gz and .tgz archives can be extracted.').waitFor();
    await page.keyboard.press('Escape');
    await typePath(page, 'Add Archives…', zip);
    await typePath(page, 'Add Archives…', zip);
    assert.equal(await page.getByRole('list', { name: 'Archives' }).locator('li').count(), 1, 'the same archive is listed once');
    await page.getByRole('button', { name: 'Extract 1 Archive' }).click();
    // The last progress event (percent 100) reaches the bar before the answer.
    await page.locator('[role=progressbar][aria-valuenow="100"]').waitFor();
    release();
    await page.getByText('1 extracted, 0 failed').waitFor();
    await page.getByText('3 files').waitFor();
    const out = join(dir, 'docs');
    assert.deepEqual(readdirSync(out).sort(), ['notes.txt', 'photo.jpg', 'report.pdf']);
    assert.ok(existsSync(zip), 'the archive stays without the Trash switch');
    await page.getByRole('button', { name: 'Tidy This Output' }).click();
    await page.getByRole('tree').waitFor();
    assert.equal(new URL(page.url()).hash, '#/tidy');
    assert.equal(await page.locator('.tidy-head .root').textContent(), out);
    assert.deepEqual(errors.filter((e) => !/401|Failed to load resource/.test(e)), []);
    await context.close();
  });

  test('tidy the folder an archive brought along, not the folder it went into', async () => {
    const dir = tempDir('larkspur-arc-top-');
    makeFiles(dir, { 'unrelated.txt': 'not from the archive' });
    const zip = join(dir, 'bundle.zip');
    writeZip(zip, { 'proj/readme.md': 'md', 'proj/img/logo.png': 'png' });
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/archive');
    await typePath(page, 'Add Archives…', zip);
    await page.getByRole('button', { name: 'Extract 1 Archive' }).click();
    await page.getByText('1 extracted, 0 failed').waitFor();
    assert.deepEqual(readdirSync(join(dir, 'proj')).sort(), ['img', 'readme.md']);
    await page.getByRole('button', { name: 'Tidy This Output' }).click();
    await page.getByRole('tree').waitFor();
    assert.equal(await page.locator('.tidy-head .root').textContent(), join(dir, 'proj'));
    await context.close();
  });

  test('the result counts every entry and names the skipped and renamed ones', async () => {
    const dir = tempDir('larkspur-arc-counts-');
    const zip = join(dir, 'mixed.zip');
    const long = `${'n'.repeat(300)}.txt`;
    writeZip(zip, { 'mixed/ok.txt': 'ok', 'mixed/../../escape.txt': 'out', [`mixed/${long}`]: 'long', 'mixed/sub/': '' });
    for (const [lang, counts, skippedLabel, renamedLabel] of [
      ['en-US', '4 entries · 3 extracted · 0 failed · 1 skipped', 'Skipped entries (1)', 'Renamed entries (1)'],
      ['zh-CN', '共 4 个条目 · 已解压 3 个 · 失败 0 个 · 跳过 1 个', '跳过的条目（1）', '改名的条目（1）'],
    ]) {
      const { page, context } = await newPage(chrome.browser, { locale: lang });
      await open(page, '#/archive');
      await typePath(page, lang === 'en-US' ? 'Add Archives…' : '添加压缩包…', zip);
      await page.locator('.archive .actionbar .btn.primary').click();
      const row = page.locator('.archive .results li').first();
      await row.locator('.entrycounts').waitFor();
      assert.equal((await row.locator('.entrycounts').textContent()).replace(/\s+/g, ' ').trim(), counts);
      await row.getByText(skippedLabel).click();
      assert.match(await page.getByRole('list', { name: skippedLabel }).textContent(), /mixed\/\.\.\/\.\.\/escape\.txt/);
      await row.getByText(renamedLabel).click();
      assert.match(await page.getByRole('list', { name: renamedLabel }).textContent(), /was written as/);
      await context.close();
    }
  });

  test('compress two folders into one zip', async () => {
    const dir = tempDir('larkspur-zip-');
    makeFiles(dir, { 'alpha/a1.txt': 'one', 'alpha/sub/a2.txt': 'two', 'beta/b1.txt': 'three' });
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/archive');
    await page.getByRole('tab', { name: 'Compress' }).click();
    await page.getByRole('radio', { name: /Everything in one zip/ }).check();
    await typePath(page, 'Add Files or Folders…', join(dir, 'alpha'));
    await typePath(page, 'Add Files or Folders…', join(dir, 'beta'));
    await page.getByRole('button', { name: 'Compress 2 Items' }).click();
    await page.getByText('1 archive created').waitFor();
    const zips = readdirSync(dir).filter((f) => f.endsWith('.zip'));
    assert.equal(zips.length, 1, zips.join(','));
    assert.match(zips[0], /^Archive_\d{8}_\d{6}\.zip$/);
    const bytes = readFileSync(join(dir, zips[0])).toString('latin1');
    for (const name of ['alpha/a1.txt', 'alpha/sub/a2.txt', 'beta/b1.txt']) assert.ok(bytes.includes(name), name);
    await page.getByRole('button', { name: 'Open Folder' }).waitFor();
    await context.close();
  });
});

// ---- large files ----------------------------------------------------------------

describe('large files', () => {
  test('scan Downloads, move a selection and a single row to the Trash', async () => {
    const downloads = makeFiles(join(server.home, 'Downloads'), { 'setup.iso': 120 * MB, 'film.mkv': 60 * MB, 'small.txt': 'tiny', 'old/disk.vmdk': 70 * MB });
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/storage');
    const root = page.locator('#storage-root');
    await page.waitForFunction(() => document.querySelector('#storage-root')?.value.endsWith('/Downloads'));
    // Suggested roots are named in the interface's language.
    assert.equal(await root.locator('option:checked').textContent(), 'Downloads (the usual suspect)');
    await page.locator('#storage-size').selectOption('50');
    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    await page.getByText('3 files · 250 MB').waitFor();
    const rows = page.getByRole('table').getByRole('row');
    assert.equal(await rows.count(), 4);
    await page.getByRole('button', { name: /^Installers/ }).click();
    assert.equal(await rows.count(), 2, 'the installer chip shows one file');
    await page.getByRole('button', { name: /^All/ }).click();

    await page.getByRole('checkbox', { name: 'Select setup.iso' }).check();
    await page.getByRole('checkbox', { name: 'Select disk.vmdk' }).check();
    await page.getByText('2 selected · 190 MB').waitFor();
    await page.getByRole('button', { name: 'Move to Trash' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(/put them back from the Trash/).waitFor();
    await page.screenshot({ path: artifact('storage-confirm-en-light.png') });
    await dialog.getByRole('button', { name: 'Move to Trash' }).click();
    await page.getByText('1 file · 60 MB').waitFor();
    const trash = join(server.home, '.local/share/Trash/files');
    assert.deepEqual(readdirSync(trash).sort(), ['disk.vmdk', 'setup.iso']);
    assert.ok(!existsSync(join(downloads, 'setup.iso')));

    // A row's own button moves its file without asking.
    await page.getByRole('button', { name: 'Move film.mkv to the Trash' }).click();
    await page.getByText(/No files of at least 50 MB/).waitFor();
    assert.ok(existsSync(join(trash, 'film.mkv')));
    assert.ok(existsSync(join(downloads, 'small.txt')));
    await context.close();
  });

  test('the list is one Tab stop driven by the arrow keys', async () => {
    const dir = makeFiles(tempDir('larkspur-keys-'), { 'c.iso': 130 * MB, 'b.iso': 120 * MB, 'a.iso': 110 * MB });
    const { page, context } = await newPage(chrome.browser, { viewport: { width: 920, height: 620 } });
    await fakeEvents(page, [{ name: 'app:storage-open', data: dir }]);
    await page.goto(server.url);
    await page.getByText('3 files · 360 MB').waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '');
    await page.getByRole('checkbox', { name: 'Select all shown' }).focus();
    const steps = [
      ['Tab', 'Select c.iso'],
      ['ArrowDown', 'Select b.iso'],
      ['End', 'Select a.iso'],
      ['Home', 'Select c.iso'],
      ['ArrowRight', 'Show c.iso in folder'],
      ['ArrowRight', 'Move c.iso to the Trash'],
      ['ArrowDown', 'Move b.iso to the Trash'],
      ['Shift+Tab', 'Select all shown'],
      ['Tab', 'Move b.iso to the Trash'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal(await focused(), want, key);
    }
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Enter');
    await page.getByText('1 selected · 120 MB').waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Space');
    await page.getByText('2 files · 240 MB').waitFor();
    assert.ok(existsSync(join(server.home, '.local/share/Trash/files/b.iso')));
    await page.screenshot({ path: artifact('storage-keys-en-light-920.png') });
    await context.close();
  });

  test('a storage request that arrives before the screen exists is taken', async () => {
    const dir = makeFiles(tempDir('larkspur-big-'), { 'backup.zip': 150 * MB });
    const { page, context } = await newPage(chrome.browser);
    await fakeEvents(page, [{ name: 'app:storage-open', data: dir }]);
    await page.goto(server.url);
    await page.getByRole('table').getByText('backup.zip').waitFor();
    assert.equal(new URL(page.url()).hash, '#/storage');
    assert.equal(await page.locator('#storage-root').inputValue(), dir);
    await page.getByText('1 file · 150 MB').waitFor();
    await context.close();
  });
});

// ---- robot ----------------------------------------------------------------------

describe('robot page', () => {
  test('announces itself, answers a refresh, reports clicks and opens a bubble', async () => {
    const { page, context, errors } = await newPage(chrome.browser);
    const emits = emitsOf(page);
    // The events come once the page is drawn, so that the refresh is
    // answered by the page and not by its first announcement.
    let drawn;
    await fakeEvents(
      page,
      [
        { name: 'pet:refresh', data: true },
        { name: 'tidy:scan:done', data: { matched: 7 } },
      ],
      new Promise((r) => (drawn = r)),
    );
    await openPet(page);
    const robot = page.getByRole('button', { name: /Larkspur robot/ });
    await robot.waitFor();
    for (let i = 0; i < 50 && !emits.some((e) => e.name === 'pet:ready'); i++) await page.waitForTimeout(50);
    drawn();
    await page.getByRole('button', { name: /Rules matched 7 files/ }).waitFor();
    await page.waitForFunction(() => document.querySelector('nav') === null);
    const ready = () => emits.filter((e) => e.name === 'pet:ready');
    for (let i = 0; i < 50 && ready().length < 2; i++) await page.waitForTimeout(50);
    assert.deepEqual(ready().map((e) => e.data), [{ show: true }, { show: true }]);
    await page.setViewportSize({ width: 200, height: 160 });
    await page.screenshot({ path: artifact('pet-bubble-en-light.png'), omitBackground: true });

    await robot.click();
    await page.waitForFunction(() => document.querySelector('canvas')?.dataset.frame === 'click');
    await page.getByRole('button', { name: /Rules matched 7 files/ }).click();
    for (let i = 0; i < 50 && !emits.some((e) => e.name === 'pet:open'); i++) await page.waitForTimeout(50);
    assert.ok(emits.some((e) => e.name === 'pet:click'), 'pet:click was sent');
    assert.deepEqual(emits.find((e) => e.name === 'pet:open')?.data, { path: '/tidy' });
    assert.deepEqual(errors.filter((e) => !/401|Failed to load resource/.test(e)), []);
    await context.close();
  });
});

// ---- every screen in both languages and themes -------------------------------------

describe('looks', () => {
  test('archive and large files in en and zh-CN, light and dark', async () => {
    const dir = tempDir('larkspur-look-');
    writeZip(join(dir, '照片备份.zip'), { '照片/a.jpg': 'a', '照片/b.jpg': 'b' });
    writeZip(join(dir, 'project-files.zip'), { 'plan.pdf': 'p', 'budget.xlsx': 'b' });
    writeFileSync(join(dir, 'broken.zip'), 'not a zip');
    makeFiles(join(server.home, 'Downloads'), { 'ubuntu-24.04-desktop-amd64.iso': 5900 * MB, 'holiday.mp4': 820 * MB, 'dataset.tar.gz': 300 * MB, 'report-final.pdf': 110 * MB });
    for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
      const lang = locale === 'zh-CN' ? 'zh-CN' : 'en';
      const { page, context } = await newPage(chrome.browser, { locale, colorScheme: theme });
      const tag = `${lang}-${theme}`;
      // Both themes and both languages are checked for accessibility across
      // two of the four passes; all four leave screenshots.
      const check = tag === 'en-light' || tag === 'zh-CN-dark' ? (label) => axe(page, `${label} ${tag}`) : async () => {};
      await open(page, '#/archive');
      await page.locator('.archive .listempty').waitFor();
      await page.screenshot({ path: artifact(`archive-empty-${tag}.png`) });
      const add = lang === 'en' ? 'Add Archives…' : '添加压缩包…';
      for (const f of ['照片备份.zip', 'project-files.zip', 'broken.zip']) await typePath(page, add, join(dir, f));
      await page.locator('.archive .actionbar .btn.primary').click();
      await page.locator('.archive .results').waitFor();
      await check('archive results');
      await page.screenshot({ path: artifact(`archive-extract-${tag}.png`), fullPage: true });
      await page.getByRole('tab').nth(1).click();
      await page.locator('.archive .modes').waitFor();
      await typePath(page, lang === 'en' ? 'Add Files or Folders…' : '添加文件或文件夹…', join(dir, '照片备份'));
      await check('archive compress');
      await page.screenshot({ path: artifact(`archive-compress-${tag}.png`) });

      await page.evaluate(() => (window.location.hash = '#/storage'));
      await page.waitForFunction(() => document.querySelector('#storage-root')?.value.endsWith('/Downloads'));
      await page.screenshot({ path: artifact(`storage-start-${tag}.png`) });
      await page.locator('.storage-controls .btn.primary').click();
      await page.getByRole('table').waitFor();
      await page.getByRole('checkbox').nth(1).check();
      await check('storage results');
      await page.screenshot({ path: artifact(`storage-results-${tag}.png`) });

      await page.setViewportSize({ width: 200, height: 160 });
      await openPet(page);
      await page.locator('canvas').waitFor();
      await check('pet');
      await page.screenshot({ path: artifact(`pet-${tag}.png`), omitBackground: true });
      await context.close();
    }
  });
});

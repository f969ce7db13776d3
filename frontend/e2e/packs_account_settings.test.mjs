// Rule packs, account and settings in a real browser against the real
// program, with the cloud stand-in as the service.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifact, axe, launchBrowser, newPage, startCloudStub, startServer, tempDir } from './fixture.mjs';

let stub;
let server;
let chrome;

before(async () => {
  stub = await startCloudStub();
  server = await startServer({ config: `api_base_url = "${stub.base}"\n` });
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await server?.stop();
  await stub?.stop();
});

const configText = () => readFileSync(join(server.home, '.larkspur', 'config.toml'), 'utf8');
// The value of one key of config.toml, as written.
function configValue(key) {
  const text = configText();
  const m = new RegExp(`^${key} = (.*?)(?:  #.*)?$`, 'm').exec(text);
  if (!m) throw new Error(`no ${key} in config.toml:\n${text}`);
  return m[1];
}

// Retries fn until it stops throwing: the program writes config.toml, and
// the screens load their records, a moment after the interface moved.
async function eventually(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

async function open(page, hash) {
  await page.goto(server.url);
  await page.waitForSelector('nav[aria-label]');
  await page.evaluate((h) => (window.location.hash = h), hash);
}

// Replaces the whole text of the CodeMirror editor.
async function setEditorText(page, text) {
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
}

const PACK = (priority) => `schema_version = 1

[pack]
id = "e2e-important"
name = "Important papers"
description = "Files marked 重要"
version = "1.0"
enabled = true
priority = ${priority}

[folders]
important = "重要文件"

[[rules]]
id = "important"
name = "important"
enabled = true
priority = 100
stop_on_match = true

[rules.match]
mode = "any"
name_contains = ["重要"]

[rules.action]
type = "move"
folder_key = "important"
`;

describe('rule packs', () => {
  test('write a pack, see the parse error at its line, fix it, switch it on and scan with it', async () => {
    const { page, context, errors } = await newPage(chrome.browser);
    await open(page, '#/rules');
    const list = page.getByRole('list', { name: 'Rule Packs' });
    await list.getByText('Built-in').first().waitFor();
    await page.getByRole('button', { name: 'Add Rules' }).click();
    // The starter pack is there to begin with.
    await page.locator('.cm-content').getByText('id = "my-rule"').waitFor();

    await setEditorText(page, PACK('fifty'));
    await page.getByRole('button', { name: 'Save' }).click();
    const alert = page.getByRole('alert');
    await alert.getByText('Save failed').waitFor();
    assert.match(await alert.textContent(), /line 9\b/);
    // The line the message names is marked, with the message under it.
    assert.equal(await page.locator('.cm-line.cm-errorLine').textContent(), 'priority = fifty');
    assert.match(await page.locator('.cm-errorNote').textContent(), /^Line 9: .*line 9/);
    await page.screenshot({ path: artifact('rules-editor-error-en-light.png') });
    await axe(page, 'pack editor, light');

    await setEditorText(page, PACK('60'));
    assert.equal(await page.locator('.cm-errorNote').count(), 0);
    await page.getByRole('button', { name: 'Save' }).click();
    const row = list.getByRole('listitem').filter({ hasText: 'Important papers' });
    await row.waitFor();
    assert.match(await row.textContent(), /Custom.*1 rule(?!s)/);
    const toggle = row.getByRole('switch', { name: 'Use Important papers when tidying' });
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');

    // Off: the configuration no longer lists it, and a scan leaves the file.
    await toggle.click();
    await page.waitForFunction(() => document.querySelector('[role=switch][aria-label="Use Important papers when tidying"]')?.getAttribute('aria-checked') === 'false');
    await eventually(() => assert.doesNotMatch(configValue('enabled_rule_packs'), /e2e-important/));
    await toggle.click();
    await page.waitForFunction(() => document.querySelector('[role=switch][aria-label="Use Important papers when tidying"]')?.getAttribute('aria-checked') === 'true');
    await eventually(() => assert.match(configValue('enabled_rule_packs'), /"e2e-important"/));
    await page.screenshot({ path: artifact('rules-en-light.png') });
    await axe(page, 'rules, light');

    const dir = tempDir('larkspur-packs-');
    writeFileSync(join(dir, '重要合同.txt'), 'x');
    writeFileSync(join(dir, 'report.pdf'), 'y');
    await page.evaluate(() => (window.location.hash = '#/tidy'));
    await page.locator('#tidy-path').fill(dir);
    await page.getByRole('button', { name: /^Scan$/ }).click();
    const tree = page.getByRole('tree');
    await tree.waitFor();
    await tree.getByText('重要文件', { exact: true }).waitFor();
    await tree.getByText('重要合同.txt').waitFor();

    // Deleting the pack asks first, then takes it out of the list.
    await page.evaluate(() => (window.location.hash = '#/rules'));
    await row.getByRole('button', { name: 'Delete Rules: Important papers' }).click();
    await page.getByRole('dialog').getByText('Delete rule pack "Important papers"?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete Rules' }).click();
    await row.waitFor({ state: 'detached' });
    await eventually(() => assert.doesNotMatch(configValue('enabled_rule_packs'), /e2e-important/));
    assert.deepEqual(errors.filter((e) => !/401|Failed to load resource/.test(e)), []);
    await context.close();
  });

  test('a broken pack file is listed with its problem and can be deleted', async () => {
    const custom = join(server.home, '.larkspur', 'rules', 'custom');
    mkdirSync(custom, { recursive: true });
    writeFileSync(join(custom, 'broken.toml'), 'schema_version = 1\n[pack\n');
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/rules');
    const broken = page.getByRole('listitem').filter({ hasText: 'broken.toml' });
    await broken.waitFor();
    assert.match(await broken.textContent(), /line 2/);
    await broken.getByRole('button', { name: 'Delete File' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete File' }).click();
    await broken.waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('account', () => {
  test('sign in by e-mail, wallet, ledger pages, top-up, API keys, sign out', async () => {
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/account');
    await page.getByRole('heading', { name: 'Sign in to your Larkspur account' }).waitFor();
    // Signed out there is no wallet or Buy button to lead with.
    assert.equal(await page.locator('.walletcard').count(), 0);
    // The two tabs are one Tab stop moved by the arrow keys.
    await page.getByRole('tab', { name: 'Sign In' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-selected')), 'true');
    assert.equal(await page.getByRole('tab', { name: 'Create Account' }).getAttribute('aria-selected'), 'true');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.getByRole('tab', { name: 'Sign In' }).getAttribute('aria-selected'), 'true');
    await page.screenshot({ path: artifact('account-signin-en-light.png') });
    await axe(page, 'sign-in, light');

    const submit = page.getByRole('button', { name: 'Sign In', exact: true }).last();
    assert.equal(await submit.isDisabled(), true);
    await page.getByLabel('Email').fill('  alice@example.com ');
    await page.getByLabel('Password', { exact: true }).fill('wrong');
    await page.getByLabel('Password', { exact: true }).press('Enter');
    await page.getByRole('alert').getByText('Wrong e-mail or password.').waitFor();
    await page.getByLabel('Password', { exact: true }).fill('alice-password-1');
    await submit.click();

    await page.getByRole('button', { name: 'Sign Out' }).waitFor();
    assert.match(await page.locator('.profilecard').textContent(), /alice.*alice@example\.com/);
    assert.equal(await page.evaluate(() => localStorage.getItem('larkspur.accountHistory')), '["alice@example.com"]');
    // The wallet loads after the sign-in itself: "--" until it arrives.
    await eventually(async () => assert.equal((await page.locator('.wc-balance').textContent()).trim(), '100'));
    await page.screenshot({ path: artifact('account-en-light.png') });
    await axe(page, 'account, light');

    // Top-up by QR code: the dialog polls the order until it is paid.
    await page.getByRole('button', { name: 'Buy Points' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('¥10 of credit').waitFor();
    assert.doesNotMatch(await dialog.innerText(), /[\u3000-\u303F\u4E00-\u9FFF\uFF00-\uFFEF]/);
    // The payment methods sit below the title and inside the dialog.
    const box = await dialog.boundingBox();
    const title = await dialog.getByRole('heading').first().boundingBox();
    const methods = await dialog.locator('fieldset.inline').boundingBox();
    assert.ok(methods.y >= title.y + title.height, `methods at ${methods.y}, title ends at ${title.y + title.height}`);
    assert.ok(methods.x + methods.width <= box.x + box.width, 'methods spill out of the dialog');
    await page.screenshot({ path: artifact('buy-en-light.png') });
    await axe(page, 'buy dialog, light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await axe(page, 'buy dialog, dark');
    await page.screenshot({ path: artifact('buy-en-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });
    await dialog.getByLabel('WeChat Pay').check();
    await dialog.getByRole('button', { name: 'Place Order' }).click();
    const qr = dialog.locator('img.qr');
    await qr.waitFor();
    assert.equal(await qr.evaluate((img) => img.naturalWidth), 200);
    await dialog.getByText('Waiting for payment…').waitFor();
    await page.screenshot({ path: artifact('account-recharge-en-light.png') });
    await axe(page, 'payment, light');
    const orderNo = (await dialog.locator('.order-no').textContent()).replace(/^Order /, '');
    assert.ok(orderNo.startsWith('LK'), orderNo);
    // The dialog asks after the order by its id; the stand-in then marks it paid.
    let id;
    for (let i = 0; i < 50 && !id; i++) {
      const seen = await (await fetch(`${stub.base}/_stub/requests`)).json();
      assert.equal(seen.filter((r) => r.path === '/api/console/orders' && r.method === 'POST').length, 1);
      id = seen.map((r) => /^\/api\/console\/orders\/(\d+)$/.exec(r.path)?.[1]).find(Boolean);
      if (!id) await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(id, 'the order was never polled');
    await stub.control(`/_stub/pay/${id}`);
    await dialog.getByText('Payment confirmed').waitFor({ timeout: 10000 });
    await dialog.getByRole('button', { name: 'Done' }).click();

    await page.getByRole('tab', { name: 'Usage' }).click();
    await page.getByText('23 items').waitFor();
    assert.equal(await page.locator('table.ledger tbody tr').count(), 15);
    await page.getByText('entry 23').waitFor();
    await page.screenshot({ path: artifact('account-usage-en-light.png') });
    await axe(page, 'usage, light');
    await page.getByRole('button', { name: 'Page 2' }).click();
    await page.getByText('entry 8', { exact: true }).waitFor();
    assert.equal(await page.locator('table.ledger tbody tr').count(), 8);
    assert.equal(await page.getByRole('button', { name: 'Page 2' }).getAttribute('aria-current'), 'page');

    await page.getByRole('tab', { name: 'API Keys' }).click();
    const keys = page.getByRole('list', { name: 'API Keys' });
    await keys.getByRole('listitem').first().waitFor();
    const before = await keys.getByRole('listitem').count();
    await page.getByRole('button', { name: 'Generate New Key' }).click();
    await page.getByText('API Key updated').waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('ul.keys > li').length === n + 1, before);
    const text = await keys.textContent();
    assert.match(text, /sk-lark-\*\*\*\*/);
    // The full key is never shown.
    const secrets = await (await fetch(`${stub.base}/_stub/secrets`)).json();
    for (const s of [].concat(secrets.keys ?? secrets).filter((x) => typeof x === 'string' && x.startsWith('sk-'))) {
      assert.ok(!(await page.content()).includes(s), 'a full key is on the page');
    }
    await page.screenshot({ path: artifact('account-keys-en-light.png') });
    await axe(page, 'keys, light');
    await keys.getByRole('button', { name: /^Delete key / }).last().click();
    await page.waitForFunction((n) => document.querySelectorAll('ul.keys > li').length === n, before);

    await page.getByRole('tab', { name: 'Subscription' }).click();
    await page.getByRole('button', { name: 'Sign Out' }).click();
    await page.getByRole('heading', { name: 'Sign in to your Larkspur account' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.wc-balance') === null);
    // The remembered address is offered again.
    await page.getByRole('button', { name: 'Recent accounts' }).click();
    await page.getByRole('button', { name: 'alice@example.com' }).click();
    assert.equal(await page.getByLabel('Email').inputValue(), 'alice@example.com');
    await eventually(() => assert.equal(configValue('access_token'), '""'));
    await context.close();
  });
});

describe('settings', () => {
  test('every tab saves to config.toml', async () => {
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/settings');
    await page.locator('#set-theme').selectOption('dark');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

    await page.getByRole('tab', { name: 'Tray & Tidy' }).click();
    await page.locator('#set-close-tray').click();
    await page.locator('#set-auto-apply').click();
    await page.locator('#set-pet').click();
    const folder = tempDir('larkspur-default-');
    await page.locator('#set-default-folder').fill(folder);
    await page.locator('#set-default-folder').press('Enter');
    await page.screenshot({ path: artifact('settings-tray-en-dark.png') });
    await axe(page, 'settings tray, dark');

    await page.getByRole('tab', { name: 'File Tidy' }).click();
    await page.getByLabel('File Type First').check();
    await page.locator('#set-recursive').click();
    await page.locator('#set-collision').selectOption('overwrite');
    await page.getByText('Move the existing target to Trash, then write the incoming file. Hard to undo.').waitFor();
    await page.locator('#set-collision').selectOption('skip');
    assert.equal(await page.locator('#set-dup-detect').count(), 0);
    await page.locator('#set-dup').selectOption('delete');
    await page.locator('#set-dup-detect').selectOption('name_then_content');
    await page.locator('#set-dup-keep').selectOption('clean_name');
    await page.locator('#set-folder-locale').selectOption('en');
    // The model catalogue needs the account: the picker says so and still
    // offers the default tier.
    await page.getByText('Couldn’t load tiers — sign in, or create an API Key in Wallet.').waitFor();
    assert.equal(await page.locator('#set-model').inputValue(), 'lark-brisk');
    await page.getByRole('button', { name: /Folder names/ }).click();
    const field = page.getByRole('textbox', { name: /^Custom display name for / }).first();
    await field.waitFor();
    await field.fill('My Stuff');
    await page.getByText('1 customized').waitFor();
    await page.screenshot({ path: artifact('settings-tidy-en-dark.png'), fullPage: true });
    await axe(page, 'settings file tidy, dark');

    await page.getByRole('tab', { name: 'About' }).click();
    await page.getByTestId('app-version').filter({ hasText: /\d+\.\d+/ }).waitFor();
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await page.locator('.settings [role=status], .settings [role=alert]').first().waitFor();
    await axe(page, 'settings about, dark');

    // Everything reached the file (the folder-name field saves after a pause).
    const want = {
      theme: '"dark"',
      close_to_tray: 'false',
      tray_auto_apply: 'true',
      pet_enabled: 'false',
      tray_default_folder: JSON.stringify(folder),
      tidy_mode: '"type_first"',
      scan_recursive: 'true',
      collision_policy: '"skip"',
      duplicate_policy: '"delete"',
      duplicate_detect: '"name_then_content"',
      duplicate_keep: '"clean_name"',
      folder_locale: '"en"',
    };
    await eventually(() => {
      for (const [key, value] of Object.entries(want)) assert.equal(configValue(key), value, key);
      assert.match(configValue('folder_overrides'), /^\{ "[a-z_]+" = "My Stuff" \}$/);
    });
    // The sign-in state the interface never sends stayed as it was.
    assert.equal(configValue('api_base_url'), JSON.stringify(stub.base));

    // Clearing the field takes the override away again.
    await page.getByRole('tab', { name: 'File Tidy' }).click();
    await page.getByRole('button', { name: /Folder names/ }).click();
    await page.getByRole('textbox', { name: /^Custom display name for / }).first().fill('');
    await eventually(() => assert.equal(configValue('folder_overrides'), '{}'));
    await context.close();
  });
});

describe('screens in both languages and themes', () => {
  test('rules, account and settings are drawn and accessible', async () => {
    const { page, context } = await newPage(chrome.browser);
    await open(page, '#/settings');
    for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh-CN', 'dark'], ['zh-CN', 'light']]) {
      await page.evaluate(() => (window.location.hash = '#/settings'));
      await page.locator('#set-lang').selectOption(lang);
      await page.locator('#set-theme').selectOption(theme);
      await page.screenshot({ path: artifact(`settings-general-${lang}-${theme}.png`) });
      if (lang === 'en') await axe(page, `settings, ${theme}`);
      await page.getByRole('tab').nth(2).click();
      await page.screenshot({ path: artifact(`settings-tidy-${lang}-${theme}.png`) });
      await page.getByRole('tab').nth(3).click();
      await page.waitForTimeout(150);
      await page.screenshot({ path: artifact(`settings-about-${lang}-${theme}.png`) });
      await page.evaluate(() => (window.location.hash = '#/rules'));
      await page.locator('ul.packs > li').first().waitFor();
      await page.screenshot({ path: artifact(`rules-${lang}-${theme}.png`) });
      if (lang === 'en') await axe(page, `rules, ${theme}`);
      await page.locator('.titlebar .btn.primary').click();
      await page.locator('.cm-content').waitFor();
      await page.screenshot({ path: artifact(`rules-editor-${lang}-${theme}.png`) });
      if (lang === 'en') await axe(page, `pack editor, ${theme}`);
      await page.evaluate(() => (window.location.hash = '#/account'));
      await page.locator('.signin').waitFor();
      await page.screenshot({ path: artifact(`account-${lang}-${theme}.png`) });
      if (lang === 'en') await axe(page, `account, ${theme}`);
    }
    await context.close();
  });
});

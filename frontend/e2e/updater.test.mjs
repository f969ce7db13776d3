// The update page in a real browser, driven through its WebKit message
// transport by event sequences recorded from the updater's flow.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { artifact, launchBrowser, newPage, startServer } from './fixture.mjs';

const sequences = JSON.parse(readFileSync(new URL('./updater-sequences.json', import.meta.url), 'utf8'));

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

// Opens the page with a stand-in for the shell's message handler that keeps
// every message the page posts.
async function openPage(lang, colorScheme = 'light') {
  const { page, context, errors } = await newPage(chrome.browser, { colorScheme, viewport: { width: 620, height: 480 } });
  await page.addInitScript(() => {
    window.__posted = [];
    window.webkit = { messageHandlers: { larkspur: { postMessage: (m) => window.__posted.push(JSON.parse(m)) } } };
  });
  await page.goto(`${server.origin}/update/${lang}.html`);
  return { page, context, errors };
}

// Plays a sequence: events go in through the page's dispatch, "click:ID"
// presses a button (which must be shown), "expect:NAME" runs a check.
async function play(page, steps, checks = {}) {
  const states = [];
  const buttons = {};
  for (const step of steps) {
    if (typeof step === 'string') {
      const [kind, arg] = step.split(':');
      if (kind === 'click') {
        buttons[arg] = await visibleButtons(page);
        assert.ok(buttons[arg].includes(arg), `${arg} is not shown (${buttons[arg]})`);
        await page.locator(`#${arg}`).click();
      } else {
        await checks[arg]();
      }
      continue;
    }
    const [name, data] = step;
    await page.evaluate(([n, d]) => window.__larkspur.dispatch(JSON.stringify({ t: 'event', name: n, data: d })), [name, data]);
    const s = await state(page);
    if (states.at(-1) !== s) states.push(s);
  }
  const emitted = await page.evaluate(() => window.__posted.map((m) => `${m.t}:${m.name}`));
  return { states, buttons, emitted };
}

const state = (page) => page.locator('#app').getAttribute('data-state');
const visibleButtons = (page) =>
  page.evaluate(() => [...document.querySelectorAll('footer button')].filter((b) => b.offsetParent !== null).map((b) => b.id));
const emits = (...names) => names.map((n) => `emit:updater:${n}`);

describe('update page from recorded flows', () => {
  test('install, restart', async () => {
    const { page, context, errors } = await openPage('en');
    const run = await play(page, sequences.install, {
      progress: async () => {
        assert.equal(await page.locator('#progtext').textContent(), '50% · 1.1 MB / 2.3 MB');
        assert.equal(await page.locator('#rate').textContent(), '1.0 MB/s');
        await page.screenshot({ path: artifact('update-downloading-en.png') });
      },
    });
    assert.deepEqual(run.states, ['checking', 'available', 'downloading', 'verifying', 'installing', 'ready']);
    assert.deepEqual(run.buttons['btn-install'], ['btn-skip', 'btn-remind', 'btn-close', 'btn-install']);
    assert.deepEqual(run.buttons['btn-restart'], ['btn-close', 'btn-restart']);
    assert.equal(await page.locator('#subtitle').textContent(), 'v1.4.0 → v1.5.0 · 2.3 MB');
    assert.equal(await page.locator('#notes li').textContent(), 'quicker scans');
    assert.deepEqual(run.emitted, emits('window:ready', 'user:install', 'user:restart'));
    // (the browser's own favicon request is the only thing allowed to miss)
    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await context.close();
  });

  test('a failed check and a failed verification; try again starts over', async () => {
    const { page, context } = await openPage('en');
    const run = await play(page, sequences.verifyFailsThenRetry, {
      error: async () => {
        assert.equal(
          await page.locator('#errbox').textContent(),
          "During verify: the update's signature does not verify against the update-signing key",
        );
        assert.deepEqual(await visibleButtons(page), ['btn-close', 'btn-retry']);
      },
    });
    assert.deepEqual(run.states, ['checking', 'available', 'downloading', 'verifying', 'error', 'checking', 'available', 'downloading', 'verifying', 'installing', 'ready']);
    assert.equal(await page.locator('#notes').textContent(), 'No release notes provided');
    assert.deepEqual(run.emitted, emits('window:ready', 'user:install', 'user:install', 'user:cancel'));

    await page.reload();
    const failed = await play(page, sequences.checkFails);
    assert.deepEqual(failed.states, ['checking', 'error']);
    assert.equal(await page.locator('#errbox').textContent(), 'During check: reading the update manifest: the server answered HTTP 404');
    assert.deepEqual(failed.emitted, emits('window:ready', 'user:cancel'));
    await context.close();
  });

  test('skip, up to date, and a package-managed install', async () => {
    const { page, context } = await openPage('zh-CN');
    const skip = await play(page, sequences.skip);
    assert.deepEqual(skip.emitted, emits('window:ready', 'user:skip'));
    assert.equal(await page.locator('#notes h3').textContent(), 'New');
    assert.equal(await page.locator('#managed').isVisible(), false);

    await page.reload();
    const fresh = await play(page, sequences.upToDate);
    assert.deepEqual(fresh.states, ['checking', 'up-to-date']);
    assert.equal(await page.locator('#title').textContent(), '已是最新版本');
    assert.equal(await page.locator('#subtitle').textContent(), 'v1.4.0');
    assert.deepEqual(fresh.emitted, emits('window:ready', 'user:cancel'));

    await page.reload();
    const managed = await play(page, sequences.packageManaged);
    assert.equal(await page.locator('#managed').isVisible(), true);
    assert.equal(await page.locator('#btn-install').textContent(), '打开下载页面');
    assert.deepEqual(managed.emitted, emits('window:ready', 'user:install'));
    await context.close();

    // Without a download page there is nothing to press.
    const bare = await openPage('en');
    const steps = sequences.packageManaged.slice(0, -1);
    steps[2] = [steps[2][0], { ...steps[2][1], downloadUrl: '' }];
    await play(bare.page, steps);
    assert.deepEqual(await visibleButtons(bare.page), ['btn-skip', 'btn-remind', 'btn-close']);
    await bare.context.close();
  });

  test('errors in the page\'s language, the English text as the fallback', async () => {
    const { page, context } = await openPage('zh-CN');
    const run = await play(page, sequences.verifyFailsThenRetry, {
      error: async () => {
        assert.equal(await page.locator('#errbox').textContent(), '在校验阶段：更新包未通过完整性或签名校验，已拒绝安装。');
        assert.equal(await page.locator('#errbox').getAttribute('title'), "the update's signature does not verify against the update-signing key");
      },
    });
    assert.equal(run.states.at(-1), 'ready');

    await page.reload();
    await play(page, sequences.checkFails.slice(0, -1));
    assert.equal(await page.locator('#errbox').textContent(), '在检查阶段：更新服务器返回了错误，请稍后重试。');

    // A code the page does not know shows the updater's own words.
    await page.reload();
    const steps = sequences.checkFails.slice(0, -1);
    const [name, data] = steps.at(-1);
    steps[steps.length - 1] = [name, { ...data, code: 'SOMETHING_NEW' }];
    await play(page, steps);
    assert.equal(await page.locator('#errbox').textContent(), '在检查阶段：reading the update manifest: the server answered HTTP 404');
    assert.equal(await page.locator('#errbox').getAttribute('title'), null);
    await context.close();
  });

  test('screens in both languages and both themes', async () => {
    for (const lang of ['en', 'zh-CN']) {
      for (const scheme of ['light', 'dark']) {
        const { page, context } = await openPage(lang, scheme);
        await play(page, sequences.packageManaged.slice(0, -1));
        await page.screenshot({ path: artifact(`update-managed-${lang}-${scheme}.png`) });
        await page.reload();
        await play(page, sequences.install.filter((s) => typeof s !== 'string'));
        await page.screenshot({ path: artifact(`update-ready-${lang}-${scheme}.png`) });
        await page.reload();
        await play(page, sequences.checkFails.slice(0, -1));
        await page.screenshot({ path: artifact(`update-error-${lang}-${scheme}.png`) });
        await context.close();
      }
    }
  });
});

// Starts `larkspur --serve` with a temporary HOME and a headless Chromium
// (Debian's /usr/bin/chromium) driven by playwright-core.
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { chromium } from 'playwright-core';

export const BINARY = process.env.LARKSPUR_BINARY;
export const ARTIFACTS = process.env.LARKSPUR_ARTIFACTS || join(tmpdir(), 'larkspur-e2e-artifacts');
const CHROMIUM = process.env.LARKSPUR_CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// The program, serving on a free port; url carries the session token.
// config is the text of ~/.larkspur/config.toml to start with.
export async function startServer({ config } = {}) {
  if (!BINARY) throw new Error('LARKSPUR_BINARY is not set');
  const home = tempDir('larkspur-home-');
  if (config !== undefined) {
    mkdirSync(join(home, '.larkspur'), { recursive: true, mode: 0o700 });
    writeFileSync(join(home, '.larkspur', 'config.toml'), config, { mode: 0o600 });
    chmodSync(join(home, '.larkspur', 'config.toml'), 0o600);
  }
  const child = spawn(BINARY, ['--serve'], {
    env: { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server did not start: ${stderr}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Larkspur: (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${stderr}`)));
  });
  return {
    url,
    home,
    pid: child.pid,
    origin: new URL(url).origin,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The cloud stand-in (build/tests/cloud/larkspur_cloudstub) on a free port.
export async function startCloudStub() {
  const bin = process.env.LARKSPUR_CLOUDSTUB || (BINARY && join(dirname(BINARY), '..', '..', 'tests', 'cloud', 'larkspur_cloudstub'));
  if (!bin) throw new Error('LARKSPUR_CLOUDSTUB is not set');
  const child = spawn(bin, [], { env: { PATH: process.env.PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
  const base = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('cloud stand-in did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /larkspur_cloudstub: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`cloud stand-in exited with ${code}`)));
  });
  return {
    base,
    async control(path, body) {
      const res = await fetch(`${base}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body === undefined ? '' : JSON.stringify(body) });
      if (!res.ok) throw new Error(`${path}: ${res.status}`);
      return res.text();
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
    },
  };
}

// playwright-core starts the browser with a fresh profile folder of its own
// (--user-data-dir in a new temp folder) and removes it on close.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, close: () => browser.close() };
}

export async function newPage(browser, { locale = 'en-US', colorScheme = 'light', viewport = { width: 1200, height: 760 } } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  return { context, page, errors };
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// Fails on every accessibility violation of the page as it stands, whatever
// its impact (minor ones like a skipped heading level too), naming the first
// few elements of each.
export async function axe(page, label) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations;
  assert.deepEqual(
    bad.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary})`).slice(0, 3).join(', ')}`),
    [],
    `accessibility (${label})`,
  );
}

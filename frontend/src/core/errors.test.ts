import { beforeAll, describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { errorCode, errorText } from './errors';
import { initI18n, translator } from '../lib/i18n/i18n';

beforeAll(async () => {
  await initI18n('en');
});

describe('error mapping', () => {
  it.each([
    ['AUTH_SESSION_EXPIRED', 'AUTH_SESSION_EXPIRED'],
    ['  NETWORK_DNS \n', 'NETWORK_DNS'],
    ['{"code":"","cause":{"code":"NETWORK_DNS"}}', 'NETWORK_DNS'],
    ['{"code":" AI_ERROR "}', 'AI_ERROR'],
    ['{"message":"boom"}', 'boom'],
    ['[1,2]', ''],
    ['{broken', '{broken'],
    [new Error('plain failure'), 'plain failure'],
    [undefined, ''],
  ])('%s gives the code %s', (reason, code) => {
    expect(errorCode(reason)).toBe(code);
  });

  it('shows translated texts and the unknown fallback', async () => {
    expect(errorText(new Error('AUTH_SESSION_EXPIRED'), translator)).toBe(
      'Your session has expired. Please sign in again.',
    );
    expect(errorText('{"code":"","cause":{"code":"NETWORK_DNS"}}', translator)).toBe(
      'Could not resolve the server. Please check your network.',
    );
    // Sign-in failures name their real cause.
    expect(errorText('SERVICE_NOT_CONFIGURED', translator)).toBe('Larkspur is not connected to an account service.');
    expect(errorText('AUTH_WRONG_CREDENTIALS', translator)).toBe('Wrong e-mail or password.');
    expect(errorText('BROWSER_UNAVAILABLE', translator)).toBe(
      'No web browser could be opened for the sign-in. Sign in with your e-mail instead.',
    );
    expect(errorText('open /x: no such file', translator)).toBe('Unexpected error (open /x: no such file).');
    expect(errorText('', translator)).toBe('Unexpected error (—).');
    // A message that happens to name a key of another namespace is not a code.
    expect(errorText('unknown', translator)).toBe('Unexpected error (unknown).');
    await i18next.changeLanguage('zh-CN');
    expect(errorText('weird', translator)).toBe('发生意外错误（weird）。');
    await i18next.changeLanguage('en');
  });
});

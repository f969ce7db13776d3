import { describe, expect, it } from 'vitest';
import {
  errorLine,
  formatBalance,
  ledgerAmount,
  ledgerDescription,
  modelDisplayName,
  modelOptions,
  pagerItems,
  parseEmails,
  rememberEmail,
} from './account';

describe('remembered e-mails', () => {
  it('keep five addresses, newest first; a sixth drops the oldest', () => {
    let list: string[] = [];
    for (const e of ['a@x.io', 'b@x.io', 'c@x.io', 'd@x.io', 'e@x.io']) list = rememberEmail(list, e);
    expect(list).toEqual(['e@x.io', 'd@x.io', 'c@x.io', 'b@x.io', 'a@x.io']);
    list = rememberEmail(list, 'f@x.io');
    expect(list).toEqual(['f@x.io', 'e@x.io', 'd@x.io', 'c@x.io', 'b@x.io']);
  });

  it('move a known address typed in capitals with spaces to the front once', () => {
    const list = rememberEmail(['a@x.io', 'b@x.io', 'c@x.io'], '  B@X.IO ');
    expect(list).toEqual(['b@x.io', 'a@x.io', 'c@x.io']);
    expect(rememberEmail(list, '   ')).toEqual(list);
  });

  it.each([
    ['["A@x.io", "a@x.io", 3, "b@x.io"]', ['a@x.io', 'b@x.io']],
    ['{"a": 1}', []],
    ['not json', []],
    [null, []],
  ])('read back %s', (text, want) => {
    expect(parseEmails(text)).toEqual(want);
  });
});

describe('ledger pager', () => {
  it.each([
    [10, 20, [1, '...', 9, 10, 11, '...', 20]],
    [1, 20, [1, 2, '...', 20]],
    [20, 20, [1, '...', 19, 20]],
    [3, 9, [1, 2, 3, 4, '...', 9]],
    [4, 7, [1, 2, 3, 4, 5, 6, 7]],
    [1, 1, [1]],
    [1, 0, []],
  ])('page %i of %i', (page, pages, want) => {
    expect(pagerItems(page, pages)).toEqual(want);
  });
});

describe('ledger lines', () => {
  it.each([
    [{ remark: 'model:lark-brisk', bizType: 'ai' }, 'Lark Brisk'],
    [{ remark: '', bizType: 'model:lark-prime' }, 'Lark Prime'],
    [{ remark: 'model:lark-nova' }, 'lark-nova'],
    [{ remark: 'model:gpt-x' }, 'Lark AI'],
    [{ remark: 'Recharge 100' , bizType: 'recharge' }, 'Recharge 100'],
    [{ bizType: 'recharge' }, 'recharge'],
  ])('%o reads %s', (item, want) => {
    expect(ledgerDescription(item)).toBe(want);
  });

  it.each([
    ['lark-clear', 'Lark Clear'],
    ['lark-sage', 'Lark Sage'],
    [' lark-brisk ', 'Lark Brisk'],
    ['claude', 'Lark AI'],
  ])('model %s is shown as %s', (key, want) => {
    expect(modelDisplayName(key)).toBe(want);
  });

  it.each([
    [{ direction: 'credit', amount: 100 }, '+100.00'],
    [{ direction: 'debit', amount: 0.0125 }, '-0.0125'],
    [{ direction: 'debit', amount: -0.5 }, '-0.5000'],
    [{ direction: 'credit', amount: 0 }, '+0.00'],
    [{ direction: 'debit', amount: 1 }, '-1.00'],
  ])('amount of %o is %s', (item, want) => {
    expect(ledgerAmount(item)).toBe(want);
  });

  it('balances have at most two decimals, "--" when unknown', () => {
    expect(formatBalance(99.456)).toBe('99.46');
    expect(formatBalance(100)).toBe('100');
    expect(formatBalance(undefined)).toBe('--');
    expect(formatBalance(3.1, true)).toBe('3.10');
  });
});

describe('model picker', () => {
  const list = [
    { modelKey: 'lark-brisk', displayName: 'Lark Brisk' },
    { modelKey: 'lark-sage', displayName: '' },
  ];
  it('shows lark-brisk when nothing is set', () => {
    const { value, options } = modelOptions(list, '');
    expect(value).toBe('lark-brisk');
    expect(options).toEqual([
      { value: 'lark-brisk', label: 'Lark Brisk' },
      { value: 'lark-sage', label: 'lark-sage' },
    ]);
  });
  it.each([
    ['lark-old', 'lark-old'],
    ['gpt-4o', '当前配置'],
  ])('adds the current value %s missing from the list as %s', (current, label) => {
    const { value, options } = modelOptions(list, current);
    expect(value).toBe(current);
    expect(options[0]).toEqual({ value: current, label });
    expect(options).toHaveLength(3);
  });
  it('adds lark-brisk to an empty catalogue', () => {
    expect(modelOptions([], undefined).options).toEqual([{ value: 'lark-brisk', label: 'lark-brisk' }]);
  });
});

describe('pack parse messages', () => {
  it.each([
    ['invalid TOML: line 7, column 3: expected a value', 7],
    ['save pack: invalid TOML: line 12: rules[0].priority: expected integer, found string', 12],
    ['pack id general 已被内置规则包占用，请换一个 id', null],
  ])('%s names line %s', (msg, want) => {
    expect(errorLine(msg)).toBe(want);
  });
});

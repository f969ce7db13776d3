import { describe, expect, it } from 'vitest';
import { bubbleFor, frameAt, PALETTE, petWantsShow, SPRITE_SIZE, spriteRows, type PetFrame } from './pet';

describe('robot sprite', () => {
  it('has 16 by 16 pixels in every frame, drawn only in the robot colours', () => {
    for (const frame of ['idle', 'blink', 'click', 'drag'] as PetFrame[]) {
      const rows = spriteRows(frame);
      expect(rows, frame).toHaveLength(SPRITE_SIZE);
      for (const row of rows) {
        expect(row, frame).toHaveLength(SPRITE_SIZE);
        for (const c of row) expect(c >= 0 && c < PALETTE.length, frame).toBe(true);
      }
    }
    expect(PALETTE.slice(1)).toEqual(['#9b7a58', '#3e3029', '#f3d9bb', '#29211f', '#ef9ba4', '#b96565', '#c5a177']);
    // The frames differ from the idle robot.
    const idle = JSON.stringify(spriteRows('idle'));
    for (const frame of ['blink', 'click', 'drag'] as PetFrame[]) expect(JSON.stringify(spriteRows(frame)), frame).not.toBe(idle);
  });

  it('picks drag, then click for 900 ms, then a blink in the first 150 ms of every 3.2 s', () => {
    const cases: [boolean, number | null, number, PetFrame][] = [
      [true, 1000, 1100, 'drag'],
      [false, 1000, 1000, 'click'],
      [false, 1000, 1899, 'click'],
      [false, 1000, 1900, 'idle'],
      [false, null, 0, 'blink'],
      [false, null, 149, 'blink'],
      [false, null, 150, 'idle'],
      [false, null, 3200 * 5 + 10, 'blink'],
      [false, null, 3199, 'idle'],
    ];
    for (const [dragging, clickAt, now, want] of cases) expect(frameAt({ dragging, clickAt, start: 0, now }), `${dragging} ${clickAt} ${now}`).toBe(want);
  });
});

describe('robot bubble', () => {
  it('follows the tidy events, counting missing numbers as 0', () => {
    const cases: [string, unknown, ReturnType<typeof bubbleFor>][] = [
      ['tidy:scan:done', { matched: 12 }, { key: 'pet:scanDone', params: { count: 12 }, kind: 'success', path: '/tidy' }],
      ['tidy:scan:done', {}, { key: 'pet:scanDone', params: { count: 0 }, kind: 'success', path: '/tidy' }],
      ['tidy:ai:done', { ops: [{}, {}] }, { key: 'pet:aiDone', params: { count: 2 }, kind: 'info', path: '/tidy' }],
      ['tidy:ai:done', null, { key: 'pet:aiDone', params: { count: 0 }, kind: 'info', path: '/tidy' }],
      ['tidy:ai:error', { code: 'AI_ERROR' }, { key: 'pet:aiError', params: {}, kind: 'error', path: '/tidy' }],
      ['tidy:execute:progress', { done: 3, total: 9 }, { key: 'pet:executing', params: { done: 3, total: 9 }, kind: 'info', path: '/tidy' }],
      ['tidy:execute:complete', { succeeded: 8 }, { key: 'pet:executeDone', params: { count: 8 }, kind: 'success', path: '/history' }],
      ['tidy:history:updated', {}, null],
    ];
    for (const [name, data, want] of cases) expect(bubbleFor(name, data), name).toEqual(want);
  });

  it('wants to be shown unless the configuration switches it off', () => {
    expect(petWantsShow({ petEnabled: true })).toBe(true);
    expect(petWantsShow({})).toBe(true);
    expect(petWantsShow(null)).toBe(true);
    expect(petWantsShow({ petEnabled: false })).toBe(false);
  });
});

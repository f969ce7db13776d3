// The desktop robot: its pixel art, which frame shows when, and the status
// bubble each tidy event gives.

export const SPRITE_SIZE = 16;
export const PIXEL_SCALE = 5;

// Index 0 is transparent; the others are the robot's seven colours.
export const PALETTE = ['', '#9b7a58', '#3e3029', '#f3d9bb', '#29211f', '#ef9ba4', '#b96565', '#c5a177'] as const;

export type PetFrame = 'idle' | 'blink' | 'click' | 'drag';

// One character per sprite pixel: . transparent, b body, o outline, w eye,
// p pupil, c cheek, m mouth, a antenna.
const CODES: Record<string, number> = { '.': 0, b: 1, o: 2, w: 3, p: 4, c: 5, m: 6, a: 7 };

const BASE = [
  '.......aa.......',
  '.......oo.......',
  '.......oo.......',
  '...oooooooooo...',
  '..obbbbbbbbbbo..',
  '..obwwbbbbwwbo..',
  '..obwpbbbbwpbo..',
  '..obwwbbbbwwbo..',
  '..ocbbbbbbbbco..',
  '..obbbbmmbbbbo..',
  '...oooooooooo...',
  '....obbbbbbo....',
  '...obbbbbbbbo...',
  '..obobbbbbbobo..',
  '....obbobbo.....',
  '....oo...oo.....',
];

function patch(rows: Record<number, string>): string[] {
  return BASE.map((row, i) => rows[i] ?? row);
}

const ART: Record<PetFrame, string[]> = {
  idle: BASE,
  // Eyes shut to a line.
  blink: patch({ 5: '..obbbbbbbbbbo..', 6: '..obppbbbbppbo..', 7: '..obbbbbbbbbbo..' }),
  // Happy eyes and an open smile, arms up.
  click: patch({
    0: '..a....aa....a..',
    5: '..obbpbbbbpbbo..',
    6: '..obpbpbbpbpbo..',
    7: '..obbbbbbbbbbo..',
    9: '..obbbmmmmbbbo..',
    11: '..o.obbbbbbo.o..',
    12: '..oobbbbbbbboo..',
    13: '....obbbbbbo....',
  }),
  // Looking up at what is being dragged in, mouth open.
  drag: patch({
    5: '..obwpbbbbwpbo..',
    6: '..obwwbbbbwwbo..',
    8: '..ocbbbmmbbbco..',
    9: '..obbbbmmbbbbo..',
  }),
};

// The frame as rows of palette indices.
export function spriteRows(frame: PetFrame): number[][] {
  return ART[frame].map((row) => [...row].map((ch) => CODES[ch] ?? 0));
}

export const CLICK_MS = 900;
export const BLINK_EVERY_MS = 3200;
export const BLINK_MS = 150;

// Drag beats click, click beats the blink that comes every 3.2 s.
export function frameAt(state: { dragging: boolean; clickAt: number | null; start: number; now: number }): PetFrame {
  if (state.dragging) return 'drag';
  if (state.clickAt !== null && state.now - state.clickAt >= 0 && state.now - state.clickAt < CLICK_MS) return 'click';
  const phase = (((state.now - state.start) % BLINK_EVERY_MS) + BLINK_EVERY_MS) % BLINK_EVERY_MS;
  return phase < BLINK_MS ? 'blink' : 'idle';
}

export type BubbleKind = 'success' | 'info' | 'error';
export type BubbleKey = 'pet:scanDone' | 'pet:aiDone' | 'pet:aiError' | 'pet:executing' | 'pet:executeDone';

export interface Bubble {
  key: BubbleKey;
  params: Record<string, number>;
  kind: BubbleKind;
  path: '/tidy' | '/history';
}

export const BUBBLE_EVENTS = ['tidy:scan:done', 'tidy:ai:done', 'tidy:ai:error', 'tidy:execute:progress', 'tidy:execute:complete'] as const;

function num(data: unknown, key: string): number {
  const v = data && typeof data === 'object' ? (data as Record<string, unknown>)[key] : undefined;
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The bubble an event gives; missing numbers count as 0.
export function bubbleFor(name: string, data: unknown): Bubble | null {
  switch (name) {
    case 'tidy:scan:done':
      return { key: 'pet:scanDone', params: { count: num(data, 'matched') }, kind: 'success', path: '/tidy' };
    case 'tidy:ai:done': {
      const ops = data && typeof data === 'object' ? (data as { ops?: unknown }).ops : undefined;
      return { key: 'pet:aiDone', params: { count: Array.isArray(ops) ? ops.length : 0 }, kind: 'info', path: '/tidy' };
    }
    case 'tidy:ai:error':
      return { key: 'pet:aiError', params: {}, kind: 'error', path: '/tidy' };
    case 'tidy:execute:progress':
      return { key: 'pet:executing', params: { done: num(data, 'done'), total: num(data, 'total') }, kind: 'info', path: '/tidy' };
    case 'tidy:execute:complete':
      return { key: 'pet:executeDone', params: { count: num(data, 'succeeded') }, kind: 'success', path: '/history' };
    default:
      return null;
  }
}

// `pet_enabled` reads as on when the configuration does not say.
export function petWantsShow(config: unknown): boolean {
  const v = config && typeof config === 'object' ? (config as Record<string, unknown>).petEnabled : undefined;
  return v !== false;
}

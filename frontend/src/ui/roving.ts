// One Tab stop for a list of rows with controls in them: the arrow keys move
// between rows (Up/Down, Home/End, Page Up/Down) and between the controls of
// a row (Left/Right); Enter and Space act on the control as a click does.
// Rows are the elements with data-row="index" inside the container; in a
// virtual list only some are drawn, and reveal(index) draws the one asked
// for.
import { useCallback, useLayoutEffect, useRef, type KeyboardEvent, type RefObject } from 'react';

const CONTROLS = 'button:not(:disabled), input:not(:disabled), a[href]';
const PAGE = 8;

export interface RovingRows {
  onKeyDown(e: KeyboardEvent<HTMLElement>): void;
  onFocus(e: React.FocusEvent<HTMLElement>): void;
}

function rowOf(el: Element | null): HTMLElement | null {
  return (el?.closest('[data-row]') as HTMLElement | null) ?? null;
}

function controlsOf(row: Element): HTMLElement[] {
  return [...row.querySelectorAll<HTMLElement>(CONTROLS)];
}

export function useRovingRows(container: RefObject<HTMLElement | null>, count: number, reveal?: (index: number) => void): RovingRows {
  const at = useRef({ row: 0, col: 0 });

  const rowEl = (index: number) => container.current?.querySelector<HTMLElement>(`[data-row="${index}"]`) ?? null;

  // Every control but the current one leaves the Tab order; a current row
  // that is not drawn hands the stop to the first row drawn.
  const sync = useCallback(() => {
    const root = container.current;
    if (!root) return;
    const rows = [...root.querySelectorAll<HTMLElement>('[data-row]')];
    let stop: HTMLElement | null = null;
    const current = rows.find((r) => Number(r.dataset.row) === at.current.row) ?? rows[0];
    if (current) {
      const list = controlsOf(current);
      stop = list[Math.min(at.current.col, list.length - 1)] ?? null;
    }
    for (const r of rows) for (const c of controlsOf(r)) c.tabIndex = c === stop ? 0 : -1;
  }, [container]);

  useLayoutEffect(sync);

  const focusAt = (row: number, col: number, tries = 4) => {
    const el = rowEl(row);
    if (!el) {
      if (tries > 0 && reveal) {
        reveal(row);
        requestAnimationFrame(() => focusAt(row, col, tries - 1));
      }
      return;
    }
    const list = controlsOf(el);
    if (list.length === 0) return;
    const c = Math.max(0, Math.min(col, list.length - 1));
    at.current = { row, col: c };
    sync();
    list[c].focus();
    list[c].scrollIntoView?.({ block: 'nearest' });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const row = rowOf(e.target as Element);
    if (!row || !container.current?.contains(row)) return;
    const index = Number(row.dataset.row);
    const list = controlsOf(row);
    const col = Math.max(0, list.indexOf(e.target as HTMLElement));
    const last = count - 1;
    let next: [number, number] | null = null;
    switch (e.key) {
      case 'ArrowDown':
        next = [Math.min(last, index + 1), col];
        break;
      case 'ArrowUp':
        next = [Math.max(0, index - 1), col];
        break;
      case 'PageDown':
        next = [Math.min(last, index + PAGE), col];
        break;
      case 'PageUp':
        next = [Math.max(0, index - PAGE), col];
        break;
      case 'Home':
        next = [0, col];
        break;
      case 'End':
        next = [last, col];
        break;
      case 'ArrowRight':
        next = [index, Math.min(list.length - 1, col + 1)];
        break;
      case 'ArrowLeft':
        next = [index, Math.max(0, col - 1)];
        break;
      case 'Enter':
        // A checkbox answers Space by itself; Enter ticks it too.
        if (e.target instanceof HTMLInputElement && e.target.type === 'checkbox') {
          e.preventDefault();
          e.target.click();
        }
        return;
      default:
        return;
    }
    e.preventDefault();
    focusAt(next[0], next[1]);
  };

  const onFocus = (e: React.FocusEvent<HTMLElement>) => {
    const row = rowOf(e.target);
    if (!row) return;
    const col = controlsOf(row).indexOf(e.target as HTMLElement);
    if (col < 0) return;
    at.current = { row: Number(row.dataset.row), col };
    sync();
  };

  return { onKeyDown, onFocus };
}

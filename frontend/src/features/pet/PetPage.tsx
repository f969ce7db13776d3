import './pet.css';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call, emit, on } from '../../lib/bridge/bridge';
import { BUBBLE_EVENTS, bubbleFor, frameAt, PALETTE, petWantsShow, PIXEL_SCALE, SPRITE_SIZE, spriteRows, type Bubble, type PetFrame } from '../../core/pet';

const NS = ['pet', 'common'] as const;
const BUBBLE_MS = 8000;
const SIDE = SPRITE_SIZE * PIXEL_SCALE;

function draw(canvas: HTMLCanvasElement, frame: PetFrame) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, SIDE, SIDE);
  spriteRows(frame).forEach((row, y) =>
    row.forEach((c, x) => {
      if (c === 0) return;
      ctx.fillStyle = PALETTE[c];
      ctx.fillRect(x * PIXEL_SCALE, y * PIXEL_SCALE, PIXEL_SCALE, PIXEL_SCALE);
    }),
  );
}

// Tells the native side whether the robot should be on screen.
async function announce() {
  let config: unknown = null;
  try {
    config = await call('GetConfig');
  } catch {
    config = null;
  }
  emit('pet:ready', { show: petWantsShow(config) });
}

// The page of the desktop robot window: a transparent page with the
// sprite, a status bubble from tidy events, and a drop target whose drop
// the shell handles.
export function PetPage() {
  const { t } = useTranslation(NS);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [dragging, setDragging] = useState(false);
  const [bubble, setBubble] = useState<Bubble | null>(null);
  const clickAt = useRef<number | null>(null);
  const dragRef = useRef(false);
  dragRef.current = dragging;

  useEffect(() => {
    document.documentElement.classList.add('pet');
    void announce();
    const offs = [on('pet:refresh', () => void announce()), ...BUBBLE_EVENTS.map((name) => on(name, (data) => setBubble(bubbleFor(name, data))))];
    return () => {
      document.documentElement.classList.remove('pet');
      offs.forEach((off) => off());
    };
  }, []);

  useEffect(() => {
    if (!bubble) return;
    const timer = setTimeout(() => setBubble(null), BUBBLE_MS);
    return () => clearTimeout(timer);
  }, [bubble]);

  useEffect(() => {
    const start = performance.now();
    let last: PetFrame | null = null;
    let raf = 0;
    const tick = () => {
      const frame = frameAt({ dragging: dragRef.current, clickAt: clickAt.current, start, now: performance.now() });
      if (frame !== last && canvas.current) {
        draw(canvas.current, frame);
        canvas.current.dataset.frame = frame;
        last = frame;
      }
      raf = requestAnimationFrame(tick);
    };
    tick();
    return () => cancelAnimationFrame(raf);
  }, []);

  const text = bubble ? t(bubble.key, bubble.params) : '';
  return (
    <div
      className={`petpage${dragging ? ' dragging' : ''}`}
      onDragEnter={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragOver={(e) => {
        e.preventDefault();
        if (!dragging) setDragging(true);
      }}
      onDragLeave={(e) => {
        if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
        setDragging(false);
      }}
      onDrop={(e) => {
        // The shell takes the dropped folder itself and starts the tidy.
        e.preventDefault();
        setDragging(false);
      }}
    >
      {dragging ? (
        <div className="petbubble info" role="status">
          {t('pet:dropHint')}
        </div>
      ) : (
        bubble && (
          <button type="button" className={`petbubble ${bubble.kind}`} aria-label={t('pet:openBubble', { text })} onClick={() => emit('pet:open', { path: bubble.path })}>
            {text}
          </button>
        )
      )}
      <button
        type="button"
        className="petbot"
        aria-label={t('pet:robot')}
        onClick={() => {
          clickAt.current = performance.now();
          emit('pet:click');
        }}
      >
        <canvas ref={canvas} width={SIDE} height={SIDE} style={{ width: SIDE, height: SIDE, imageRendering: 'pixelated' }} aria-hidden />
      </button>
    </div>
  );
}

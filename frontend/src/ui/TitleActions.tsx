import { useEffect, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export const ACTIONS_SLOT_ID = 'titlebar-actions';

// Puts a screen's tool buttons into the title bar's actions slot.
export function TitleActions({ children }: { children: ReactNode }) {
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useEffect(() => setSlot(document.getElementById(ACTIONS_SLOT_ID)), []);
  return slot ? createPortal(children, slot) : null;
}

import * as RD from '@radix-ui/react-dialog';
import { useRef, type ReactNode } from 'react';

interface ConfirmProps {
  open: boolean;
  title: string;
  children?: ReactNode;
  confirm: string;
  cancel: string;
  danger?: boolean;
  // Which button takes the focus when the dialog opens.
  focus?: 'confirm' | 'cancel';
  onConfirm(): void;
  onCancel(): void;
}

export function ConfirmDialog(p: ConfirmProps) {
  // The dialog has no trigger of its own: the element that had the focus
  // when it opened gets it back when it closes.
  const opener = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (p.open && !wasOpen.current && typeof document !== 'undefined') opener.current = document.activeElement as HTMLElement | null;
  wasOpen.current = p.open;
  return (
    <RD.Root open={p.open} onOpenChange={(o) => !o && p.onCancel()}>
      <RD.Portal>
        <RD.Overlay className="overlay" />
        <RD.Content
          className="dialog"
          aria-describedby={undefined}
          onCloseAutoFocus={(e) => {
            if (opener.current?.isConnected) {
              e.preventDefault();
              opener.current.focus();
            }
          }}
        >
          <RD.Title>{p.title}</RD.Title>
          {p.children}
          <div className="buttons">
            <button type="button" className="btn" autoFocus={p.focus === 'cancel'} onClick={p.onCancel}>
              {p.cancel}
            </button>
            <button
              type="button"
              className={`btn ${p.danger ? 'danger' : 'primary'}`}
              autoFocus={p.focus !== 'cancel'}
              onClick={p.onConfirm}
            >
              {p.confirm}
            </button>
          </div>
        </RD.Content>
      </RD.Portal>
    </RD.Root>
  );
}

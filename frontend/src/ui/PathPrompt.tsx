import './widgets.css';
import * as RD from '@radix-ui/react-dialog';
import { useEffect, useState, type FormEvent } from 'react';

interface Props {
  open: boolean;
  title: string;
  label: string;
  placeholder: string;
  submit: string;
  cancel: string;
  // A message for the typed path, or null when it is acceptable.
  check?(path: string): string | null;
  onSubmit(path: string): void;
  onCancel(): void;
}

// Asks for a path by hand: a browser has no native open panel (the panel
// methods answer empty there), so every picker falls back to this.
export function PathPrompt(p: Props) {
  const [path, setPath] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    if (p.open) {
      setPath('');
      setProblem(null);
    }
  }, [p.open]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const value = path.trim();
    if (!value) return;
    const msg = p.check?.(value) ?? null;
    setProblem(msg);
    if (msg === null) p.onSubmit(value);
  };
  return (
    <RD.Root open={p.open} onOpenChange={(o) => !o && p.onCancel()}>
      <RD.Portal>
        <RD.Overlay className="overlay" />
        <RD.Content className="dialog" aria-describedby={undefined}>
          <RD.Title>{p.title}</RD.Title>
          <form className="pathprompt" onSubmit={submit}>
            <label className="sr-only" htmlFor="path-prompt">
              {p.label}
            </label>
            <input
              id="path-prompt"
              className="input"
              autoFocus
              value={path}
              placeholder={p.placeholder}
              spellCheck={false}
              autoComplete="off"
              aria-invalid={problem !== null}
              aria-describedby={problem ? 'path-prompt-problem' : undefined}
              onChange={(e) => setPath(e.target.value)}
            />
            {problem && (
              <p id="path-prompt-problem" className="field-error" role="alert">
                {problem}
              </p>
            )}
            <div className="buttons">
              <button type="button" className="btn" onClick={p.onCancel}>
                {p.cancel}
              </button>
              <button type="submit" className="btn primary" disabled={path.trim() === ''}>
                {p.submit}
              </button>
            </div>
          </form>
        </RD.Content>
      </RD.Portal>
    </RD.Root>
  );
}

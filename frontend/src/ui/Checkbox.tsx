import { useEffect, useRef } from 'react';

export type TriState = 'checked' | 'unchecked' | 'mixed';

interface Props {
  state: TriState;
  label: string;
  onChange(next: boolean): void;
  tabIndex?: number;
}

// A native checkbox with the mixed state; clicking a mixed box checks all.
export function Checkbox({ state, label, onChange, tabIndex }: Props) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === 'mixed';
  }, [state]);
  return (
    <input
      ref={ref}
      type="checkbox"
      className="checkbox"
      aria-label={label}
      checked={state === 'checked'}
      aria-checked={state === 'mixed' ? 'mixed' : state === 'checked'}
      tabIndex={tabIndex}
      onChange={() => onChange(state !== 'checked')}
    />
  );
}

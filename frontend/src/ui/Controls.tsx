import * as RSwitch from '@radix-ui/react-switch';
import { useId, useRef, type KeyboardEvent, type ReactNode } from 'react';
import './controls.css';

export function Switch({ checked, onChange, label, disabled, id }: { checked: boolean; onChange(v: boolean): void; label?: string; disabled?: boolean; id?: string }) {
  return (
    <RSwitch.Root id={id} className="switch" checked={checked} disabled={disabled} aria-label={label} onCheckedChange={onChange}>
      <RSwitch.Thumb className="thumb" />
    </RSwitch.Root>
  );
}

export interface TabDef<K extends string> {
  key: K;
  label: string;
}

// A row of tabs (arrow keys move between them) and the panel of the chosen one.
export function Tabs<K extends string>({ tabs, value, onChange, label, children }: { tabs: TabDef<K>[]; value: K; onChange(k: K): void; label: string; children: ReactNode }) {
  const base = useId();
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKey = (e: KeyboardEvent, i: number) => {
    let next = -1;
    if (e.key === 'ArrowRight') next = (i + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (i - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    onChange(tabs[next].key);
    refs.current[next]?.focus();
  };
  return (
    <>
      <div className="tabs" role="tablist" aria-label={label}>
        {tabs.map((tab, i) => (
          <button
            key={tab.key}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`${base}-${tab.key}`}
            aria-selected={tab.key === value}
            aria-controls={`${base}-panel`}
            tabIndex={tab.key === value ? 0 : -1}
            className="tab"
            onClick={() => onChange(tab.key)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${base}-panel`} aria-labelledby={`${base}-${value}`} className="tabpanel">
        {children}
      </div>
    </>
  );
}

// One row of a boxed list: a title, an optional description, the control.
export function SettingRow({ title, desc, htmlFor, children, danger }: { title: ReactNode; desc?: ReactNode; htmlFor?: string; children?: ReactNode; danger?: boolean }) {
  return (
    <div className={`srow${danger ? ' danger' : ''}`}>
      <div className="stext">
        {htmlFor ? (
          <label className="stitle" htmlFor={htmlFor}>
            {title}
          </label>
        ) : (
          <div className="stitle">{title}</div>
        )}
        {desc && <div className="sdesc">{desc}</div>}
      </div>
      {children !== undefined && <div className="sctl">{children}</div>}
    </div>
  );
}

export function Section({ title, desc, children }: { title: string; desc?: string; children: ReactNode }) {
  return (
    <section className="ssection">
      <h2>{title}</h2>
      {desc && <p className="dim">{desc}</p>}
      <div className="card slist">{children}</div>
    </section>
  );
}

// The TOML editor of the rule packs screen (CodeMirror), loaded on demand.
import { useEffect, useRef } from 'react';
import { EditorState, StateEffect, StateField, type Extension } from '@codemirror/state';
import { Decoration, EditorView, WidgetType, keymap, lineNumbers, highlightActiveLine, placeholder as placeholderExt, type DecorationSet } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { HighlightStyle, StreamLanguage, bracketMatching, syntaxHighlighting } from '@codemirror/language';
import { tags } from '@lezer/highlight';
import { toml } from '@codemirror/legacy-modes/mode/toml';

export interface CodeEditorProps {
  value: string;
  onChange(text: string): void;
  // The line (from 1) a parse message names, shown under that line.
  error: { line: number; message: string; label: string } | null;
  placeholder: string;
  label: string;
}

const tomlLanguage = StreamLanguage.define(toml);

const highlight = HighlightStyle.define([
  { tag: tags.comment, color: 'var(--fg-dim)', fontStyle: 'italic' },
  { tag: [tags.lineComment, tags.blockComment], color: 'var(--fg-dim)', fontStyle: 'italic' },
  { tag: tags.string, color: 'var(--success-text)' },
  { tag: [tags.number, tags.bool, tags.atom], color: 'var(--warning-text)' },
  { tag: tags.propertyName, color: 'var(--accent-text)' },
  { tag: tags.bracket, color: 'var(--fg-dim)' },
]);

const theme = EditorView.theme({
  '&': { height: '100%', backgroundColor: 'var(--bg-card)', color: 'var(--fg)', fontSize: '13px' },
  '.cm-scroller': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Noto Sans Mono", "Noto Sans Mono CJK SC", monospace', lineHeight: '1.55' },
  '.cm-content': { caretColor: 'var(--fg)' },
  '.cm-gutters': { backgroundColor: 'var(--bg-window)', color: 'var(--fg-dim)', borderRight: '1px solid var(--border)' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--fg) 4%, transparent)' },
  '.cm-activeLineGutter': { backgroundColor: 'color-mix(in srgb, var(--fg) 4%, transparent)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-cursor': { borderLeftColor: 'var(--fg)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': {
    backgroundColor: 'color-mix(in srgb, var(--accent) 28%, transparent) !important',
  },
  '.cm-placeholder': { color: 'var(--fg-dim)' },
  '.cm-errorLine': { backgroundColor: 'color-mix(in srgb, var(--danger) 7%, transparent)' },
  '.cm-errorNote': {
    color: 'var(--danger-text)', fontFamily: 'var(--font)', fontSize: '12px', padding: '2px 8px 4px 8px',
    borderLeft: '3px solid var(--danger)', backgroundColor: 'color-mix(in srgb, var(--danger) 8%, transparent)',
    whiteSpace: 'pre-wrap',
  },
});

class ErrorNote extends WidgetType {
  constructor(readonly text: string) {
    super();
  }
  eq(other: ErrorNote) {
    return other.text === this.text;
  }
  toDOM() {
    const el = document.createElement('div');
    el.className = 'cm-errorNote';
    el.setAttribute('role', 'note');
    el.textContent = this.text;
    return el;
  }
}

const setError = StateEffect.define<CodeEditorProps['error']>();

// The marked line and its note; any edit takes them away, since the message
// speaks of the text as it was saved.
const errorField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    for (const e of tr.effects) {
      if (!e.is(setError)) continue;
      const err = e.value;
      if (!err || err.line < 1 || err.line > tr.state.doc.lines) return Decoration.none;
      const line = tr.state.doc.line(err.line);
      return Decoration.set([
        Decoration.line({ class: 'cm-errorLine' }).range(line.from),
        Decoration.widget({ widget: new ErrorNote(`${err.label}: ${err.message}`), block: true, side: 1 }).range(line.to),
      ]);
    }
    return tr.docChanged ? Decoration.none : deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export default function CodeEditor({ value, onChange, error, placeholder, label }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    const extensions: Extension[] = [
      lineNumbers(),
      history(),
      highlightActiveLine(),
      bracketMatching(),
      tomlLanguage,
      syntaxHighlighting(highlight),
      keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
      placeholderExt(placeholder),
      theme,
      errorField,
      EditorView.lineWrapping,
      EditorView.contentAttributes.of({ 'aria-label': label, 'aria-multiline': 'true', tabindex: '0' }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) changed.current(u.state.doc.toString());
      }),
    ];
    const v = new EditorView({ state: EditorState.create({ doc: value, extensions }), parent: host.current! });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The editor is made once; later text comes from typing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Text set from outside (a pack loaded after the editor opened).
  useEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === value) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const effects: StateEffect<unknown>[] = [setError.of(error)];
    if (error && error.line >= 1 && error.line <= v.state.doc.lines) {
      effects.push(EditorView.scrollIntoView(v.state.doc.line(error.line).from, { y: 'center' }));
    }
    v.dispatch({ effects });
  }, [error]);

  return <div ref={host} className="code-editor" />;
}

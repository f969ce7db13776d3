import { useEffect, useRef } from 'react';
import { useT } from '../../lib/i18n/i18n';
import { CircleCheck, CircleX, Info, LoaderCircle, Sparkles, Terminal } from 'lucide-react';
import { useTidy } from '../../stores/session';
import type { AILogLine } from '../../stores/tidy';
import { errorTextForCode } from '../../core/errors';
import { translator } from '../../lib/i18n/i18n';
import { aiLogText } from '../../core/localize';

// A detail that is an error code is shown as that code's text.
function detailText(detail: string): string {
  return /^[A-Z][A-Z0-9_]*$/.test(detail) ? errorTextForCode(detail, translator) : detail;
}

const ICONS = { system: Terminal, info: Info, running: LoaderCircle, success: CircleCheck, error: CircleX };

export function AIPanel() {
  const { t } = useT();
  const log = useTidy((s) => s.aiLog);
  const aiState = useTidy((s) => s.aiState);
  const progress = useTidy((s) => s.aiProgress);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'nearest' });
  }, [log.length, progress]);
  let lastRunning = -1;
  log.forEach((l, i) => {
    if (l.level === 'running') lastRunning = i;
  });
  return (
    <section className="card ai-panel" aria-label={t('tidy:analysis')}>
      <h2>
        <Sparkles size={16} aria-hidden /> {t('tidy:analysis')}
      </h2>
      <div className="ai-log" aria-live="polite">
        {log.length === 0 && <p className="dim" style={{ margin: 0 }}>{t('tidy:analysisEmpty')}</p>}
        {log.map((line, i) => (
          <Line key={line.id} line={line} spinning={aiState === 'running' && line.level === 'running'}>
            {i === lastRunning && progress && progress.total > 0 && (
              <div style={{ marginTop: 6 }}>
                <div className="progress ai" role="progressbar" aria-valuemin={0} aria-valuemax={progress.total} aria-valuenow={progress.done} aria-label={t('tidy:analysis')}>
                  <div style={{ width: `${Math.min(100, (progress.done / progress.total) * 100)}%` }} />
                </div>
                <div className="meta num">{t('tidy:progressCount', { done: progress.done, total: progress.total })}</div>
              </div>
            )}
          </Line>
        ))}
        <div ref={end} />
      </div>
    </section>
  );
}

function Line({ line, spinning, children }: { line: AILogLine; spinning: boolean; children?: React.ReactNode }) {
  const Icon = ICONS[line.level];
  return (
    <div className={`ai-line ${line.level}`}>
      <Icon size={16} className={`ic${spinning ? ' spin' : ''}`} aria-hidden />
      <div>
        <div>{aiLogText(line, translator)}</div>
        <div className="meta">
          {new Date(line.time).toLocaleTimeString(document.documentElement.lang || undefined)}
          {line.detail ? ` · ${detailText(line.detail)}` : ''}
        </div>
        {children}
      </div>
    </div>
  );
}

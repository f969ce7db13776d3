import { Component, type ReactNode } from 'react';
import i18next from 'i18next';
import { TriangleAlert } from 'lucide-react';

interface State {
  failed: boolean;
  attempt: number;
}

// A rendering failure below shows a notice with a retry button that draws
// the page again.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('render failed', error);
  }

  render() {
    if (!this.state.failed) return <div key={this.state.attempt} style={{ display: 'contents' }}>{this.props.children}</div>;
    return (
      <div className="state" role="alert">
        <div style={{ display: 'grid', gap: 12, justifyItems: 'center' }}>
          <TriangleAlert size={32} strokeWidth={1.75} aria-hidden />
          <p style={{ margin: 0, fontSize: 16 }}>{i18next.t('errors:uiCrash')}</p>
          <button
            type="button"
            className="btn primary"
            onClick={() => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }))}
          >
            {i18next.t('common:retry')}
          </button>
        </div>
      </div>
    );
  }
}

import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

const escapeHtml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Fills the update page template for one language: {{key}} with the
// escaped text, __TEXTS__ with the whole table for the page's script.
export function updatePage(template: string, lang: string, texts: Record<string, string>): string {
  return template
    .replace(/\{\{(\w+)\}\}/g, (_, key: string) => (key === 'lang' ? lang : escapeHtml(texts[key] ?? key)))
    .replace('__TEXTS__', JSON.stringify(texts).replace(/</g, '\\u003c'));
}

// The splash page and the two update pages are stand-alone HTML files with
// inline style and script; they are emitted beside the application.
function standalonePages(): Plugin {
  return {
    name: 'larkspur-standalone-pages',
    apply: 'build',
    generateBundle() {
      const read = (p: string) => readFileSync(new URL(p, import.meta.url), 'utf8');
      this.emitFile({ type: 'asset', fileName: 'splash.html', source: read('./pages/splash.html') });
      const template = read('./pages/update.html');
      const texts = JSON.parse(read('./pages/update-texts.json')) as Record<string, Record<string, string>>;
      for (const lang of ['en', 'zh-CN']) {
        this.emitFile({ type: 'asset', fileName: `update/${lang}.html`, source: updatePage(template, lang, texts[lang]) });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), standalonePages()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
});

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// The renderer runs in the page itself; the test takes the same code out of
// the template.
const template = readFileSync(new URL('./update.html', import.meta.url), 'utf8');
const code = template.slice(template.indexOf('/* markdown:start */'), template.indexOf('/* markdown:end */'));
const renderMarkdown = new Function(`${code}; return renderMarkdown;`)() as (md: string) => string;

describe('release notes', () => {
  it.each([
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['<img src=x onerror="alert(1)">', '<p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</p>'],
    ['[click](javascript:alert(1))', '<p>[click](javascript:alert(1))</p>'],
    ['[x](https://e.org/" onmouseover="alert(1))', '<p>[x](https://e.org/&quot; onmouseover=&quot;alert(1))</p>'],
    ['[ok](https://example.org/a?b=1&c=2)', '<p><a href="https://example.org/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">ok</a></p>'],
    ['`<b>` and **bold** *it*', '<p><code>&lt;b&gt;</code> and <strong>bold</strong> <em>it</em></p>'],
  ])('%s', (md, html) => {
    expect(renderMarkdown(md)).toBe(html);
  });

  it('renders blocks', () => {
    const html = renderMarkdown(
      ['# Title', '', 'one', 'two', '', '- a', '* b', '', '1. x', '2. y', '', '| k | v |', '|---|:-:|', '| 1 | 2 |', '', '```', '<x>', '```'].join('\n'),
    );
    expect(html).toBe(
      [
        '<h3>Title</h3>',
        '<p>one two</p>',
        '<ul><li>a</li><li>b</li></ul>',
        '<ol><li>x</li><li>y</li></ol>',
        '<table><thead><tr><th>k</th><th>v</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>',
        '<pre><code>&lt;x&gt;</code></pre>',
      ].join('\n'),
    );
    expect(renderMarkdown('#### Deep')).toBe('<h4>Deep</h4>');
  });

  it('never lets a tag or an event attribute through, whatever the input', () => {
    const nasty = ['<', '>', '"', "'", '[', ']', '(', ')', 'javascript:', 'http://x', ' onload=', '`', '*', '|', '\n', 'a'];
    let seed = 7;
    for (let round = 0; round < 500; round++) {
      let md = '';
      for (let i = 0; i < 20; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        md += nasty[seed % nasty.length];
      }
      const html = renderMarkdown(md);
      const tags = [...html.matchAll(/<\/?([a-z0-9]+)([^>]*)>/g)];
      for (const [, name, attrs] of tags) {
        expect(['p', 'a', 'code', 'strong', 'em', 'ul', 'ol', 'li', 'h3', 'h4', 'h5', 'h6', 'pre', 'table', 'thead', 'tbody', 'tr', 'th', 'td'], md).toContain(name);
        if (name === 'a') expect(attrs, md).toMatch(/^ href="https?:\/\/[^"\s]*" target="_blank" rel="noopener noreferrer"$/);
        else expect(attrs, md).toBe('');
      }
    }
  });
});

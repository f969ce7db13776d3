import type { Translator } from '../../core/errors';

// The text a new rule pack starts from, in the interface's language.
export function starterPack(tr: Translator): string {
  const q = (s: string) => JSON.stringify(s);
  return `schema_version = 1

[pack]
id = "my-rule"
name = ${q(tr.t('packs:starterName'))}
description = ""
version = "1.0"
enabled = true
priority = 50

[folders]
custom = ${q(tr.t('packs:starterFolder'))}

[[rules]]
id = "custom"
name = "custom"
enabled = true
priority = 100
stop_on_match = true

[rules.match]
mode = "any"
name_contains = [${q(tr.t('packs:starterKeyword'))}]

[rules.action]
type = "move"
folder_key = "custom"
`;
}

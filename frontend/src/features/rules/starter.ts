// The text a new rule pack starts from.
export const STARTER_PACK = `schema_version = 1

[pack]
id = "my-rule"
name = "我的规则"
description = ""
version = "1.0"
enabled = true
priority = 50

[folders]
custom = "自定义"

[[rules]]
id = "custom"
name = "custom"
enabled = true
priority = 100
stop_on_match = true

[rules.match]
mode = "any"
name_contains = ["重要"]

[rules.action]
type = "move"
folder_key = "custom"
`;

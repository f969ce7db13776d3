// Field checks shared by the pack parser and the template renderer. Every
// message here is shown to the user in the rule-pack editor, so the texts are
// fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspur::rules {

// Parses a size such as "10MB", "1.5 kb", "5b" or "100" into bytes. Blank text
// gives 0. Units TB, GB, MB, KB (binary multiples) and B, case-insensitive.
base::Result<int64_t> ParseSize(std::string_view text);

// A relative "/"-separated path with no empty, "." or ".." segment, no
// backslash and only segments that validatePathSegment accepts.
base::Status validateRelativePath(std::string_view path);

// One path segment that is safe as a folder or file name on every desktop
// system (no reserved characters, no trailing space or dot, no device name).
base::Status validatePathSegment(std::string_view segment);

// Every "{...}" in the template is one of the supported placeholders.
base::Status validateTemplate(std::string_view tmpl);

// The entries that are not blank, unchanged and in order.
std::vector<std::string> nonEmpty(const std::vector<std::string>& list);

// Each entry trimmed, lower-cased and given a leading "."; blank entries are
// dropped, duplicates kept.
std::vector<std::string> normalizeExtensions(const std::vector<std::string>& list);

}  // namespace larkspur::rules

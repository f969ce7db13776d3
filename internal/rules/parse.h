// The rule pack file format: a TOML document with a [pack] header, a
// [folders] table of destination folders and a list of [[rules]]. Parse
// checks every field so that nothing unsafe or ambiguous reaches matching or
// folder naming.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/domain/domain.h"
#include "internal/rules/validate.h"

namespace larkspur::rules {

// The only pack file format version this program reads.
inline constexpr int64_t kSchemaVersion = 1;

// Parses and validates one pack file. Any byte sequence gives either a pack or
// exactly one error message; the first problem ends parsing. The pack has
// BuiltIn false and SourceFile empty; the loaders set those.
base::Result<domain::RulePack> Parse(std::string_view data);

}  // namespace larkspur::rules

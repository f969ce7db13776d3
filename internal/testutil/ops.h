// Small builders for plan operations in tests.
#pragma once

#include <string>
#include <utility>

#include "internal/domain/domain.h"

namespace larkspur::testutil {

// A "move" operation with the given identifier, source and target.
inline domain::Operation Move(std::string id, std::string src, std::string dst) {
  domain::Operation op;
  op.ID = std::move(id);
  op.Type = std::string(domain::kOpMove);
  op.SourceRel = std::move(src);
  op.TargetRel = std::move(dst);
  return op;
}

}  // namespace larkspur::testutil

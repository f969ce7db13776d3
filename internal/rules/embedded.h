// The built-in pack files compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace larkspur::rules {

struct EmbeddedFile {
  std::string_view name;  // bare file name such as "general.toml"
  std::string_view data;
};

// Every compiled-in pack file, in name order.
std::span<const EmbeddedFile> compiledPackFiles();

}  // namespace larkspur::rules

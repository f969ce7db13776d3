# Turns the pack files of PACK_DIR into a C++ source (OUTPUT) that holds each
# file's bytes, so the built-in packs are part of the program. Run at build
# time by the rules package; byte arrays keep any file content intact.
file(GLOB pack_files RELATIVE "${PACK_DIR}" "${PACK_DIR}/*.toml")
list(SORT pack_files)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS pack_files)
  if(IS_DIRECTORY "${PACK_DIR}/${name}")
    continue()
  endif()
  file(READ "${PACK_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty even for an empty file.
  string(APPEND arrays "const unsigned char kPack${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kPack${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the packs folder at build time. Do not edit.
#include \"internal/rules/embedded.h\"

#include <array>

namespace larkspur::rules {
namespace {

${arrays}
const EmbeddedFile kFiles[] = {
${entries}    {\"\", std::string_view()},
};

}  // namespace

std::span<const EmbeddedFile> compiledPackFiles() {
  return std::span<const EmbeddedFile>(kFiles, ${index});
}

}  // namespace larkspur::rules
")

# Rewrite only on change so that the build does not recompile needlessly.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

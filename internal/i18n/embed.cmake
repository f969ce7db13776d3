# Turns every file of DIR into a byte array in a generated C++ source (OUTPUT)
# with a lookup table by file name, so the translations are part of the
# program. Run at build time.
file(GLOB names RELATIVE "${DIR}" "${DIR}/*")
list(SORT names)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY "${DIR}/${name}")
    continue()
  endif()
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from internal/i18n/files at build time. Do not edit.
#include <string_view>

namespace larkspur::i18n {
namespace {
${arrays}
struct File { std::string_view name, content; };
const File kFiles[] = {
${entries}};
}  // namespace

std::string_view EmbeddedFile(std::string_view name) {
  for (const File& f : kFiles) {
    if (f.name == name) return f.content;
  }
  return {};
}

}  // namespace larkspur::i18n
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

// libFuzzer entry point: any byte sequence handed to Parse must give a pack or
// an error, never a crash, a hang or a runaway allocation. A parsed pack is
// also run through matching and template rendering, so that whatever the
// parser accepts is safe for the later stages too.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "internal/rules/engine.h"
#include "internal/rules/folders.h"
#include "internal/rules/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspur;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<domain::RulePack> pack = rules::Parse(text);
  if (!pack.ok()) {
    // Every failure carries a message for the editor.
    if (pack.error().message().empty()) __builtin_trap();
    return 0;
  }
  domain::FileEntry file;
  file.ID = "f";
  file.RelativePath = "Archive/IMG_0001 final.JPG";
  file.Name = "IMG_0001 final.JPG";
  file.Extension = ".jpg";
  file.Size = 2048;
  file.ModifiedAt = base::FromUnixMillis(1709600000000);
  domain::RulePack enabled = *pack;
  enabled.Enabled = true;
  rules::Engine().Analyze(std::stop_token(), {file}, {enabled});
  for (const domain::Rule& rule : pack->Rules) {
    (void)rules::RenderTemplate(rule.Action.SubPath, file.Name, file.ModifiedAt);
    (void)rules::RenderTemplate(rule.Action.LiteralPath, file.Name, file.ModifiedAt);
  }
  return 0;
}

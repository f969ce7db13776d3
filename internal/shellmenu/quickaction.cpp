// The macOS Quick Action bundles: Automator "Run Shell Script" services in
// ~/Library/Services, written as XML property lists.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <variant>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/shellmenu/shellmenu.h"

namespace larkspur::shellmenu {
namespace {

// A property-list value. Raw strings are inserted without escaping (the
// bundle identifier, the service input type and the file types).
struct Node;
using Dict = std::vector<std::pair<std::string, Node>>;
using Array = std::vector<Node>;
// Raw is a distinct type so that Write can tell, by the variant's alternative alone, which strings
// go through esc and which are copied as they stand.
struct Raw {
  std::string text;
};
// Dict and Array are held through shared_ptr because Node is still incomplete where its variant is
// declared; copying a Node therefore shares its Dict or Array rather than duplicating it. The
// constructors are implicit so nested brace lists build whole trees.
struct Node {
  std::variant<std::string, Raw, int64_t, bool, std::shared_ptr<Dict>,
               std::shared_ptr<Array>>
      v;
  // Without this overload a string literal would become a bool, since the built-in pointer-to-bool
  // conversion beats the user-defined one to std::string.
  Node(const char* s) : v(std::string(s)) {}                   // NOLINT
  Node(std::string s) : v(std::move(s)) {}                     // NOLINT
  Node(Raw r) : v(std::move(r)) {}                             // NOLINT
  // Ints are widened to int64_t, the only integer alternative, so they print as <integer>; values
  // like "0" given as literals stay <string>.
  Node(int n) : v(int64_t{n}) {}                               // NOLINT
  Node(bool b) : v(b) {}                                       // NOLINT
  Node(Dict d) : v(std::make_shared<Dict>(std::move(d))) {}    // NOLINT
  Node(Array a) : v(std::make_shared<Array>(std::move(a))) {}  // NOLINT
};

// Recursive: each level is indented by depth tabs, keys one tab deeper than their <dict>, and
// values at depth + 1. For example Dict{{"a", 1}} at depth 0 gives
// "<dict>\n\t<key>a</key>\n\t<integer>1</integer>\n</dict>\n"; an empty Dict or Array is written
// as one self-closing tag.
void Write(std::string& out, const Node& n, int depth) {
  std::string pad(static_cast<size_t>(depth), '\t');
  if (auto* s = std::get_if<std::string>(&n.v)) {
    // Ordinary strings and every key are escaped with esc, defined below.
    out += pad + "<string>" + esc(*s) + "</string>\n";
  } else if (auto* r = std::get_if<Raw>(&n.v)) {
    // Raw text is inserted as is, so it must already be valid XML content.
    out += pad + "<string>" + r->text + "</string>\n";
  } else if (auto* i = std::get_if<int64_t>(&n.v)) {
    out += pad + fmt::format("<integer>{}</integer>\n", *i);
  } else if (auto* b = std::get_if<bool>(&n.v)) {
    out += pad + (*b ? "<true/>\n" : "<false/>\n");
  } else if (auto* d = std::get_if<std::shared_ptr<Dict>>(&n.v)) {
    if ((*d)->empty()) {
      out += pad + "<dict/>\n";
      return;
    }
    out += pad + "<dict>\n";
    for (const auto& [k, child] : **d) {
      out += pad + "\t<key>" + esc(k) + "</key>\n";
      Write(out, child, depth + 1);
    }
    out += pad + "</dict>\n";
  } else if (auto* a = std::get_if<std::shared_ptr<Array>>(&n.v)) {
    if ((*a)->empty()) {
      out += pad + "<array/>\n";
      return;
    }
    out += pad + "<array>\n";
    for (const Node& child : **a) Write(out, child, depth + 1);
    out += pad + "</array>\n";
  }
}

// Wraps the tree in the XML declaration, the plist doctype and the <plist> element, with the root
// at depth 0.
std::string Plist(const Node& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  Write(out, root, 0);
  out += "</plist>\n";
  return out;
}

// One entry of the action's "arguments" dict; required and type are the strings "0", and uuid
// repeats the digit that is also its key there.
Node Argument(const char* digit, const char* name, Node def) {
  return Dict{{"default value", std::move(def)},
              {"name", name},
              {"required", "0"},
              {"type", "0"},
              {"uuid", digit}};
}

// Text for a double-quoted shell word: \ " $ ` are escaped so that the
// executable's path is taken literally whatever it holds.
std::string DoubleQuoted(const std::string& text) {
  // For example /a/b"c$d becomes "/a/b\"c\$d", so the shell neither ends the word early nor
  // expands anything in it.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The chmod after writing leaves the file at exactly 0644, whatever mode it had before or was
// given at creation.
base::Status WriteFile0644(const std::string& path, const std::string& content) {
  base::Status st = base::WriteFile(path, content, 0644);
  if (!st.ok()) return st;
  if (chmod(path.c_str(), 0644) != 0) return base::ErrnoError("chmod", path);
  return base::Ok();
}

// Creates path and any missing parents; a folder that already exists is not an error.
base::Status MkdirAll0755(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Error(fmt::format("mkdir {}: {}", path, ec.message()));
  return base::Ok();
}

}  // namespace

// XML escaping one byte at a time: markup characters and both quotes become references, tab, CR
// and LF become character references so they read back exactly, and every other byte, UTF-8
// included, is copied unchanged. For example a<b&c gives a&lt;b&amp;c.
std::string esc(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For example home /Users/u and name X give /Users/u/Library/Services/X.workflow.
std::string workflowDirByName(const std::string& home, const std::string& name) {
  return base::Join({home, "Library", "Services", name + ".workflow"});
}

// Three Dir steps up from the cleaned path: /Applications/L.app/Contents/MacOS/larkspur gives
// /Applications/L.app, which must end in .app or an error naming the executable is returned.
base::Result<std::string> appBundlePath(const std::string& executable) {
  std::string app = base::Dir(base::Dir(base::Dir(base::Clean(executable))));
  if (!app.ends_with(".app")) {
    return base::Errorf("shellmenu: executable not inside an .app bundle: {}",
                        executable);
  }
  return app;
}

// Builds the zsh body of the Run Shell Script action. Paths come from the arguments or, when there
// are none, from non-empty stdin lines; with neither it logs no-input and exits 0. Each invocation
// is appended to the log in /tmp with a timestamp.
std::string quickActionScript(const Spec& spec, const std::string& executable) {
  std::string exe = DoubleQuoted(executable);
  std::string s =
      "LOG=/tmp/larkspur-qa.log\n"
      "now() { date '+%Y-%m-%d %H:%M:%S'; }\n"
      "echo \"$(now) invoke argc=$#\" >> \"$LOG\"\n"
      "paths=(\"$@\")\n"
      "if [ ${#paths[@]} -eq 0 ]; then\n"
      "  while IFS= read -r line; do\n"
      "    [ -n \"$line\" ] && paths+=(\"$line\")\n"
      "  done\n"
      "fi\n"
      "if [ ${#paths[@]} -eq 0 ]; then\n"
      "  echo \"$(now) no-input\" >> \"$LOG\"\n"
      "  exit 0\n"
      "fi\n";
  // Compress gets every path in a single launch; each other action is launched once per path, with
  // a log line naming the verb and the path.
  if (spec.flag == "--compress") {
    s += exe + " --compress \"${paths[@]}\"\n";
    return s;
  }
  std::string verb = spec.flag.substr(2);
  s += "for p in \"${paths[@]}\"; do\n"
       "  echo \"$(now) " +
       verb +
       " $p\" >> \"$LOG\"\n"
       "  " +
       exe + " " + spec.flag +
       " \"$p\"\n"
       "done\n";
  return s;
}

// Info.plist for one bundle: its NSServices entry shows menu_title in the menu only when Finder is
// the frontmost application, for the file types given; those types and the bundle identifier are
// Raw, while menu_title is escaped.
std::string workflowInfoPlistForSpec(const Spec& spec) {
  Array types;
  for (const std::string& t : spec.file_types) types.push_back(Raw{t});
  Node root = Dict{
      {"CFBundleDevelopmentRegion", "en_US"},
      {"CFBundleIdentifier", Raw{spec.bundle_id}},
      {"CFBundleName", spec.menu_title},
      {"CFBundleShortVersionString", "1.0"},
      {"NSServices", Array{Dict{{"NSMenuItem", Dict{{"default", spec.menu_title}}},
                                {"NSMessage", "runWorkflowAsService"},
                                {"NSRequiredContext",
                                 Dict{{"NSApplicationIdentifier", "com.apple.finder"}}},
                                {"NSSendFileTypes", types}}}},
  };
  return Plist(root);
}

// document.wflow for one bundle: a single Run Shell Script action whose COMMAND_STRING is the
// script above, run by /bin/zsh. The UUIDs are fixed strings, the same for every spec.
std::string workflowDocumentForSpec(const Spec& spec, const std::string& executable) {
  Node action = Dict{
      {"AMAccepts", Dict{{"Container", "List"},
                         {"Optional", true},
                         {"Types", Array{"com.apple.cocoa.path"}}}},
      {"AMActionVersion", "2.0.3"},
      {"AMApplication", Array{"Automator"}},
      {"AMParameterProperties", Dict{{"COMMAND_STRING", Dict{}},
                                     {"CheckedForUserDefaultShell", Dict{}},
                                     {"inputMethod", Dict{}},
                                     {"shell", Dict{}},
                                     {"source", Dict{}}}},
      {"AMProvides",
       Dict{{"Container", "List"}, {"Types", Array{"com.apple.cocoa.string"}}}},
      {"ActionBundlePath", "/System/Library/Automator/Run Shell Script.action"},
      {"ActionName", "Run Shell Script"},
      {"ActionParameters", Dict{{"COMMAND_STRING", quickActionScript(spec, executable)},
                                {"CheckedForUserDefaultShell", true},
                                {"inputMethod", 1},
                                {"shell", "/bin/zsh"},
                                {"source", ""}}},
      {"BundleIdentifier", "com.apple.RunShellScript"},
      {"CFBundleVersion", "2.0.3"},
      {"CanShowSelectedItemsWhenRun", false},
      {"CanShowWhenRun", true},
      {"Category", Array{"AMCategoryUtilities"}},
      {"Class Name", "RunShellScriptAction"},
      {"InputUUID", "3A4B5C6D-7E8F-9A0B-1C2D-3E4F5A6B7C8D"},
      {"Keywords", Array{"Shell", "Script", "Command", "Run", "Unix"}},
      {"OutputUUID", "4B5C6D7E-8F9A-0B1C-2D3E-4F5A6B7C8D9E"},
      {"UUID", "5C6D7E8F-9A0B-1C2D-3E4F-5A6B7C8D9E0F"},
      {"UnlocalizedApplications", Array{"Automator"}},
      {"arguments", Dict{{"0", Argument("0", "COMMAND_STRING", "")},
                         {"1", Argument("1", "source", "")},
                         {"2", Argument("2", "CheckedForUserDefaultShell", false)},
                         {"3", Argument("3", "inputMethod", 0)},
                         {"4", Argument("4", "shell", "/bin/sh")}}},
      {"isViewVisible", 1},
      {"location", "309.000000:305.000000"},
      {"nibPath",
       "/System/Library/Automator/Run Shell "
       "Script.action/Contents/Resources/Base.lproj/main.nib"},
  };
  // The metadata ties the workflow to Finder as a services-menu workflow; its input type and
  // bundle identifier come from the spec unescaped.
  Node root = Dict{
      {"AMApplicationBuild", "523"},
      {"AMApplicationVersion", "2.10"},
      {"AMDocumentVersion", "2"},
      {"actions", Array{Dict{{"action", action}, {"isViewVisible", 1}}}},
      {"connectors", Dict{}},
      {"workflowMetaData",
       Dict{{"applicationBundleIDsByPath", Dict{}},
            {"applicationPaths", Array{}},
            {"inputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
            {"outputTypeIdentifier", "com.apple.Automator.nothing"},
            {"presentationMode", 15},
            {"processesInput", 0},
            {"serviceApplicationBundleID", "com.apple.finder"},
            {"serviceApplicationPath", "/System/Library/CoreServices/Finder.app"},
            {"serviceInputTypeIdentifier", Raw{spec.service_input_type}},
            {"serviceOutputTypeIdentifier", "com.apple.Automator.nothing"},
            {"serviceProcessesInput", 0},
            {"workflowBundleIdentifier", Raw{spec.bundle_id}},
            {"workflowTypeIdentifier", "com.apple.Automator.servicesMenu"}}},
  };
  return Plist(root);
}

// Checks the executable lies in an .app bundle before it checks home. A write failure returns at
// once, so bundles of earlier specs stay installed. codesign ad-hoc signs each bundle, and pbs
// -flush runs once after all of them; both results are ignored.
base::Status EnableQuickActions(const std::string& home, const std::string& executable,
                                ProcessRunner& runner) {
  base::Result<std::string> app = appBundlePath(executable);
  if (!app.ok()) return app.error();
  if (home.empty()) return base::Error("shellmenu: home folder unknown");
  for (const Spec& spec : Specs()) {
    std::string dir = workflowDirByName(home, spec.workflow_name);
    std::error_code ec;
    // A document.wflow directly under Contents is removed, errors ignored, so the bundle keeps
    // only the one under Resources.
    std::filesystem::remove(base::Join({dir, "Contents", "document.wflow"}), ec);
    std::string resources = base::Join({dir, "Contents", "Resources"});
    if (base::Status st = MkdirAll0755(resources); !st.ok()) return st;
    if (base::Status st = WriteFile0644(base::Join({resources, "document.wflow"}),
                                        workflowDocumentForSpec(spec, executable));
        !st.ok()) {
      return st;
    }
    if (base::Status st = WriteFile0644(base::Join({dir, "Contents", "Info.plist"}),
                                        workflowInfoPlistForSpec(spec));
        !st.ok()) {
      return st;
    }
    (void)runner.Run("codesign", {"--force", "--deep", "--sign", "-", dir});
  }
  (void)runner.Run("/System/Library/CoreServices/pbs", {"-flush"});
  return base::Ok();
}

// Goes on through every spec after a failure and returns the first error; an empty home yields
// that error once per spec but only the first is kept. remove_all on a missing bundle is not an
// error, and pbs -flush runs even when something failed.
base::Status DisableQuickActions(const std::string& home, ProcessRunner& runner) {
  std::optional<base::Error> first;
  for (const Spec& spec : Specs()) {
    if (home.empty()) {
      if (!first) first = base::Error("shellmenu: home folder unknown");
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(workflowDirByName(home, spec.workflow_name), ec);
    if (ec && !first) first = base::Error("shellmenu: remove: " + ec.message());
  }
  (void)runner.Run("/System/Library/CoreServices/pbs", {"-flush"});
  if (first) return *first;
  return base::Ok();
}

}  // namespace larkspur::shellmenu

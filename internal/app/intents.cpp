/*
 * Turns launch paths, command-line lists and "larkspur:" links into AppIntent values, each naming
 * an existing file or folder. resolveSortArgs runs each path through appIntentFromPath, which
 * makes it absolute and checks that it exists, and then normalizeSortIntent reduces the results to
 * one intent. When no folder was given, that one intent sits on the common parent found by
 * commonParentDir and sameOrUnder. parseDeepLink takes a path from the query or the URL path,
 * builds the intent the same way and then checks that the link's host matches the kind of item.
 * All checks stat the real filesystem, so results depend on its state at the time of the call.
 */
#include "internal/app/intents.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace larkspur::app {
namespace {

std::string Absolute(const std::string& path) {
  if (base::IsAbs(path)) return base::Clean(path);
  char cwd[4096];
  // When the working directory cannot be read, the result is "", which appIntentFromPath treats as
  // a refusal.
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  return base::Join({cwd, path});
}

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as not existing.
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string AppIntent::Path() const { return Paths.empty() ? Root : Paths.front(); }

nlohmann::ordered_json ToJSON(const AppIntent& i) {
  return {{"action", i.Action}, {"root", i.Root}, {"paths", i.Paths}};
}

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path byte for byte: "Photos " and "Photos\n" name other folders than
// "Photos", so nothing is trimmed; a path that does not exist is refused.
std::optional<AppIntent> appIntentFromPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string abs = Absolute(path);
  if (abs.empty() || !Exists(abs)) return std::nullopt;
  return AppIntent{isDir(abs) ? "sort-folder" : "sort", abs, {abs}};
}

bool sameOrUnder(const std::string& base, const std::string& target) {
  base::Result<std::string> rel = base::Rel(base, target);
  if (!rel.ok()) return false;
  // Rel yields "." for the same path and a path starting with ".." when the target lies outside,
  // so "/a" against "/ab" gives "../ab" and is refused.
  return *rel == "." || !rel->starts_with("..");
}

// The folder of the first path is walked upward until every other path's folder lies at or under
// it. For "/a/x" and "/b/y", the walk starts at "/a", sees "/b" is outside it, and steps up to
// "/".
std::string commonParentDir(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::string candidate = base::Dir(base::Clean(paths[0]));
  for (size_t i = 1; i < paths.size(); i++) {
    std::string dir = base::Dir(base::Clean(paths[i]));
    while (!sameOrUnder(candidate, dir)) {
      std::string parent = base::Dir(candidate);
      // The folder of "/" is "/" itself, so this stops the walk at the top.
      if (parent == candidate) return candidate;
      candidate = parent;
    }
  }
  return candidate;
}

std::optional<AppIntent> normalizeSortIntent(const std::vector<AppIntent>& intents) {
  if (intents.empty()) return std::nullopt;
  for (const AppIntent& i : intents) {
    // A folder intent wins even when it comes after file intents, and the other paths are dropped.
    if (i.Action == "sort-folder") return i;
  }
  std::vector<std::string> paths;
  for (const AppIntent& i : intents) paths.push_back(i.Path());
  std::string parent = commonParentDir(paths);
  // The walk can end at "/" or at a folder that has since gone. Only an existing folder is
  // accepted here.
  if (parent.empty() || !isDir(parent)) return std::nullopt;
  return AppIntent{"sort-folder", parent, paths};
}

std::optional<AppIntent> resolveSortArgs(const cmdline::Args& args) {
  std::vector<AppIntent> intents;
  for (const auto* list : {&args.sort_folder, &args.sort}) {
    for (const std::string& p : *list) {
      // Paths that do not exist are dropped silently, so one good path is enough.
      if (std::optional<AppIntent> i = appIntentFromPath(p)) intents.push_back(*i);
    }
  }
  return normalizeSortIntent(intents);
}

std::optional<AppIntent> parseDeepLink(const std::string& raw) {
  // Only the link text as a whole is trimmed; the path inside it stays byte for byte.
  std::string text(base::TrimSpace(raw));
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string url_path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  std::string query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  g_uri_unref(uri);
  if (base::ToLower(scheme) != "larkspur") return std::nullopt;
  host = base::ToLower(host);
  if (host != "sort" && host != "sort-folder") return std::nullopt;

  std::string path;
  if (!query.empty()) {
    // Query values decode "+" as a blank, as form-encoded links expect.
    GHashTable* params =
        g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
    if (params != nullptr) {
      auto* v = static_cast<const char*>(g_hash_table_lookup(params, "path"));
      if (v != nullptr) path = v;
      g_hash_table_unref(params);
    }
  }
  if (path.empty() && !url_path.empty() && url_path != "/") {
    // A link with no query value uses the URL path with its leading "/" removed, so the rest
    // resolves against the working directory. A bare "/" leaves path empty, which
    // appIntentFromPath refuses.
    path = url_path.starts_with("/") ? url_path.substr(1) : url_path;
  }
  std::optional<AppIntent> intent = appIntentFromPath(path);
  if (!intent) return std::nullopt;
  bool folder = isDir(intent->Root);
  // A folder sent through "sort", or a file sent through "sort-folder", is refused.
  if ((host == "sort-folder") != folder) return std::nullopt;
  return intent;
}

base::Status validateIntentRoot(const std::string& /*action*/, const std::string& root,
                                const std::vector<std::string>& /*paths*/) {
  if (root.empty()) return base::Error("intent: empty root");
  std::string clean = base::Clean(root);
  if (!clean.starts_with("/"))
    return base::Errorf("intent: root not absolute: {}", clean);
  if (!isDir(clean)) return base::Errorf("intent: not a directory: {}", clean);
  // Only the filesystem root is its own folder, so this catches "/".
  if (base::Dir(clean) == clean)
    return base::Errorf("intent: refusing filesystem root: {}", clean);
  return base::Ok();
}

std::optional<std::string> pathFromFileURI(const std::string& text) {
  if (!text.starts_with("file:")) return std::nullopt;
  // g_filename_from_uri decodes percent escapes and returns NULL for a URI it cannot turn into a
  // local path. The copy is taken before the string is freed.
  gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace larkspur::app

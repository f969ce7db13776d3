/*
 * Implements lexical path operations on strings without touching the file system. Clean rewrites a
 * path in a single left-to-right pass. Join and Dir build on Clean, and Join skips cleaning when
 * every element is already clean. Rel cleans both paths and then walks their matching leading
 * segments. Base and Ext only scan backward from the end.
 */
#include "internal/base/path.h"

#include <algorithm>

namespace larkspur::base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // dotdot marks how much of out may be backtracked over by "..".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Backtrack by cutting out at the last slash after dotdot; for example, out "abc/def"
      // becomes "abc", and "abc" becomes "".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A separator goes before every segment but the first; a rooted out of size 1 holds only the
      // leading slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Whether p is already in the form Clean gives, without "." or ".."
// segments (those take the slow path): not empty, no doubled or trailing
// slash.
bool PlainClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) {
  // Joining paths that are clean already (the common case: a folder and a
  // file name) needs no cleaning afterwards.
  bool plain = true;
  bool first = true;
  size_t total = 0;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // A later element starting with "/", or a first element of just "/", would leave a doubled
    // slash after plain concatenation, so it takes the cleaning path.
    if (!PlainClean(e) || (!first && e[0] == '/') || (first && e == "/")) {
      plain = false;
      break;
    }
    first = false;
    total += e.size() + 1;
  }
  if (plain && total > 0) {
    std::string joined;
    joined.reserve(total);
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (!joined.empty()) joined.push_back('/');
      joined.append(e);
    }
    return joined;
  }

  // Slow path: for example, {"a", "../../b"} joins to "a/../../b", which Clean turns into "../b".
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // Clearing "." lets it act as an empty relative prefix, so Rel(".", "a/b") matches no segment
  // and returns "a/b".
  if (base == ".") base.clear();
  auto fail = [&] {
    return Error("Rel: can't make " + std::string(targpath) + " relative to " +
                 std::string(basepath));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (std::string_view(targ).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A leftover base segment of ".." cannot be walked back without knowing its parent's name, as in
  // Rel("..", "a").
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // One ".." is added for each remaining base segment; for example, base "a/b/c" and target
    // "a/c/d" leave "b/c", which gives "../.." plus "/c/d".
    size_t seps = std::count(base.begin() + b0, base.end(), '/');
    std::string out = "..";
    for (size_t i = 0; i < seps; i++) out.append("/..");
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    // Stopping at a slash keeps a dot in a folder name, as in "a.dir/b", from being taken as the
    // extension.
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace larkspur::base

// File-name stems broken into meaningful tokens, and the relations between
// them that name-cluster grouping and project clustering build on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::engine {

// One token of a stem: the text as written and the run of separators
// directly in front of it (empty for a token that starts the stem).
struct stemToken {
  std::string text;
  std::string sep;
};

// A stem reduced to its meaningful tokens. The three lists have equal length
// and follow the stem's order; charLen counts the code points of all core
// tokens.
struct stemParts {
  std::vector<std::string> core;
  std::vector<std::string> display;
  std::vector<std::string> sep;
  int64_t charLen = 0;
};

// Splits a stem at runs of space, "-", "." and "_".
std::vector<stemToken> tokenizeStem(std::string_view stem);

// Tokenizes the stem and drops noise tokens (years, resolutions, codecs,
// language tags, ...), lower-casing what stays in core.
stemParts splitStem(std::string_view stem);

// splitStem for project clustering, where only four digits that can be a
// calendar year (1900-2099) are noise: the running numbers of camera files
// ("IMG_1234", "DSC_0042") keep them apart.
stemParts splitProjectStem(std::string_view stem);

// Whether inner's core (at least 2 characters, with a word that can name a
// group) occurs as a contiguous run of tokens inside outer's core; a core of
// a single word only at the start ("left" is no part of "portrait left").
bool containsTokens(const stemParts& outer, const stemParts& inner);

// Whether a file named `outer` sits rightly in a folder named `inner`: the
// folder's words anywhere in the name, since a group's folder is named after
// the words its members share wherever they stand.
bool fitsFolder(const stemParts& outer, const stemParts& inner);

// containsTokens in either direction.
bool related(const stemParts& a, const stemParts& b);

// The longest run of core tokens that every member contains and that holds
// a word that can name a group, spelled as in the first member with the
// fewest tokens, with the separators between its tokens; empty when there is
// none. members must not be empty.
std::string clusterName(const std::vector<const stemParts*>& members);

// The part of a path before its first "/", or empty when it has none.
std::string_view firstSegment(std::string_view path);

// The lower-cased extension when one is given, else the lower-cased
// extension (from the last ".") of the path's last element.
std::string normExt(std::string_view ext, std::string_view path);

// Number of code points in UTF-8 text; every invalid byte counts as one.
int64_t runeCount(std::string_view text);

// The last element of a "/"-separated path.
std::string_view lastElement(std::string_view path);

// A file name without its extension (everything from its last "." on).
std::string_view stemOf(std::string_view name);

// The folder part of a relative path: everything before its last "/",
// empty for a file at the top of the root.
std::string_view folderOf(std::string_view path);

// Whether the lower-cased token is left out of a stem's core: years, release
// tags, and versions such as "v2".
bool isNoiseToken(std::string_view lower);

// Whether the lower-cased token can name a group of files: not a number, a
// version, an episode code ("s01e02") or a camera's prefix ("IMG", "DSC",
// "IMG1234"), nor a word many unrelated names share ("final", "copy",
// "the"), and at least 2 characters.
bool isNameWord(std::string_view lower);

// "s01e02", "s1e2".
bool isEpisodeCode(std::string_view lower);

// The extension tables of name-cluster grouping (lower-case, with the dot).
bool isMediaExt(std::string_view ext);
bool isSubtitleExt(std::string_view ext);

}  // namespace larkspur::engine

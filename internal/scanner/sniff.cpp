#include "internal/scanner/sniff.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace larkspur::scanner {
namespace {

// The part of a file the type is told from.
constexpr size_t kHeadBytes = 16 * 1024;

struct MimeExt {
  std::string_view mime, ext;
};

// Content types and the extension whose rules sort them.
constexpr auto kByMime = std::to_array<MimeExt>({
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/javascript", ".js"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/pdf", ".pdf"},
    {"application/pgp-keys", ".asc"},
    {"application/pgp-signature", ".sig"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.sqlite3", ".sqlite"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-bittorrent", ".torrent"},
    {"application/x-bzip2", ".bz2"},
    {"application/x-iso9660-image", ".iso"},
    {"application/x-ndjson", ".ndjson"},
    {"application/x-pem-file", ".pem"},
    {"application/x-rar", ".rar"},
    {"application/x-sqlite3", ".sqlite"},
    {"application/x-tar", ".tar"},
    {"application/x-xz", ".xz"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"application/zstd", ".zst"},
    {"audio/flac", ".flac"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"audio/x-flac", ".flac"},
    {"audio/x-m4a", ".m4a"},
    {"audio/x-wav", ".wav"},
    {"font/otf", ".otf"},
    {"font/sfnt", ".ttf"},
    {"font/ttf", ".ttf"},
    {"font/woff", ".woff"},
    {"font/woff2", ".woff2"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/heic", ".heic"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tiff"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/webp", ".webp"},
    {"text/calendar", ".ics"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/javascript", ".js"},
    {"text/plain", ".txt"},
    {"text/rtf", ".rtf"},
    {"text/vcard", ".vcf"},
    {"text/x-asm", ".s"},
    {"text/x-awk", ".sh"},
    {"text/x-c", ".c"},
    {"text/x-c++", ".cpp"},
    {"text/x-diff", ".diff"},
    {"text/x-java", ".java"},
    {"text/x-lisp", ".el"},
    {"text/x-lua", ".lua"},
    {"text/x-makefile", ".mk"},
    {"text/x-objective-c", ".m"},
    {"text/x-perl", ".pl"},
    {"text/x-php", ".php"},
    {"text/x-ruby", ".rb"},
    {"text/x-script.python", ".py"},
    {"text/x-shellscript", ".sh"},
    {"text/x-tcl", ".sh"},
    {"text/x-tex", ".tex"},
    {"text/x-vcard", ".vcf"},
    {"text/xml", ".xml"},
    {"video/mp2t", ".m2ts"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpg"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-matroska", ".mkv"},
    {"video/x-msvideo", ".avi"},
});

std::string_view ExtOfMime(std::string_view mime) {
  for (const MimeExt& m : kByMime) {
    if (m.mime == mime) return m.ext;
  }
  return "";
}

// Keys and certificates in their text form, whatever the type database
// calls them.
bool IsPem(std::string_view head) {
  size_t i = 0;
  while (i < head.size() &&
         (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) {
    i++;
  }
  return head.substr(i).starts_with("-----BEGIN ");
}

// An MPEG transport stream: packets of 188 bytes, each starting with 0x47.
bool IsTransportStream(std::string_view head) {
  if (head.size() < 188 * 3) return false;
  for (size_t at = 0; at < 188 * 3; at += 188) {
    if (static_cast<unsigned char>(head[at]) != 0x47) return false;
  }
  return true;
}

std::string_view TrimmedStart(std::string_view head) {
  size_t i = 0;
  if (head.starts_with("\xef\xbb\xbf")) i = 3;  // a byte order mark
  while (i < head.size() &&
         (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) {
    i++;
  }
  return head.substr(i);
}

bool StartsWithFolded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// The type of a text file from its first line and opening, the cheap way:
// the type database's tests for text are hundreds of patterns and take
// milliseconds per file, while a binary format is told in microseconds.
std::string_view TextExtension(std::string_view head) {
  if (head.starts_with("#!")) {
    std::string_view line = head.substr(0, head.find('\n'));
    struct Interp {
      std::string_view word, ext;
    };
    for (const Interp& in :
         {Interp{"python", ".py"}, Interp{"node", ".js"}, Interp{"perl", ".pl"},
          Interp{"ruby", ".rb"}, Interp{"php", ".php"}, Interp{"lua", ".lua"},
          Interp{"Rscript", ".r"}, Interp{"bash", ".sh"}, Interp{"zsh", ".sh"},
          Interp{"fish", ".sh"}, Interp{"/sh", ".sh"}, Interp{" sh", ".sh"}}) {
      if (line.find(in.word) != std::string_view::npos) return in.ext;
    }
    return ".sh";
  }
  std::string_view t = TrimmedStart(head);
  if (StartsWithFolded(t, "<!doctype html") || StartsWithFolded(t, "<html"))
    return ".html";
  if (t.starts_with("<?xml")) return ".xml";
  if (t.starts_with("BEGIN:VCARD")) return ".vcf";
  if (t.starts_with("BEGIN:VCALENDAR")) return ".ics";
  if (t.starts_with("{\"") || t.starts_with("[{") || t.starts_with("[\"")) return ".json";
  return ".txt";
}

}  // namespace

struct Sniffer::Db {
  magic_t cookie = nullptr;
  bool tried = false;
  ~Db() {
    if (cookie != nullptr) magic_close(cookie);
  }
  magic_t Get() {
    if (tried) return cookie;
    tried = true;
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_ELF);
    if (cookie != nullptr && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
    return cookie;
  }
};

bool NeedsSniffing(std::string_view extension) {
  return extension.empty() || extension == "." || extension == ".ts" ||
         extension == ".key";
}

Sniffer::Sniffer() : db_(std::make_unique<Db>()) {}
Sniffer::~Sniffer() = default;

std::string Sniffer::ExtensionFor(const std::string& abs, std::string_view extension) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string(extension);
  struct stat st {};
  std::string head;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    head.resize(std::min<size_t>(kHeadBytes, static_cast<size_t>(st.st_size)));
    size_t got = 0;
    while (got < head.size()) {
      ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    head.resize(got);
  }
  ::close(fd);
  if (head.empty()) return std::string(extension);
  return ExtensionForContent(head, extension);
}

std::string Sniffer::ExtensionForContent(std::string_view head,
                                         std::string_view extension) {
  if (IsPem(head)) return ".pem";
  if (extension == ".key") return std::string(extension);
  if (extension == ".ts") return IsTransportStream(head) ? ".m2ts" : ".ts";
  if (head.starts_with("%PDF-")) return ".pdf";
  // Text holds no NUL byte; binary formats nearly always do early on.
  if (head.find('\0') == std::string_view::npos) return std::string(TextExtension(head));
  magic_t cookie = db_->Get();
  if (cookie == nullptr) return std::string(extension);
  const char* mime = magic_buffer(cookie, head.data(), head.size());
  if (mime == nullptr) return std::string(extension);
  std::string_view found = ExtOfMime(mime);
  return found.empty() ? std::string(extension) : std::string(found);
}

}  // namespace larkspur::scanner

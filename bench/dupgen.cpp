// Generates the synthetic trees of the duplicate and grouping benchmarks.
//
//   larkspur_dupgen small DIR   100,000 files of 0-8 KiB in 100 folders, sizes
//                               shared by ~12 files each, 1% exact copies
//   larkspur_dupgen medium DIR  500 files of 1-8 MiB in 10 folders, 100 of them
//                               copies of others (20%)
//   larkspur_dupgen large DIR   40 files of 64 MiB: 20 copies of one content and
//                               20 that differ from it only in their last byte
//   larkspur_dupgen names DIR   one folder of 50,000 empty files with media-like
//                               names (films, episodes, subtitles, songs,
//                               lyrics, raw photos, design projects) from a
//                               vocabulary of 3,000 words, modified over one year
//
// Everything is drawn from a fixed seed, so every run makes the same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rng {
  uint64_t s;
  uint64_t Next() {
    // splitmix64: fast and good enough to fill files with noise.
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void MakeDir(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) Die(p);
}

void Fill(Rng& rng, std::string& buf, size_t size) {
  buf.resize(size);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng.Next();
    std::memcpy(&buf[i], &v, 8);
  }
  for (; i < size; i++) buf[i] = static_cast<char>(rng.Next());
}

void WriteFile(const std::string& p, const std::string& data, long mtime = 0) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die(p);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) Die(p);
    off += static_cast<size_t>(n);
  }
  if (mtime != 0) {
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    futimens(fd, ts);
  }
  close(fd);
}

void Small(const std::string& root) {
  Rng rng{1};
  std::vector<std::string> paths;
  std::string buf;
  const int kFiles = 100000;
  for (int d = 0; d < 100; d++) MakeDir(root + "/d" + std::to_string(d));
  for (int i = 0; i < kFiles; i++) {
    std::string p =
        root + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
    if (i % 100 == 99 && !paths.empty()) {
      // Exact copy of an earlier file.
      std::string src = paths[rng.Below(paths.size())];
      int fd = open(src.c_str(), O_RDONLY);
      struct stat st {};
      fstat(fd, &st);
      buf.resize(static_cast<size_t>(st.st_size));
      if (pread(fd, buf.data(), buf.size(), 0) != st.st_size) Die(src);
      close(fd);
    } else {
      Fill(rng, buf, rng.Below(8193));
    }
    WriteFile(p, buf);
    paths.push_back(p);
  }
}

void Medium(const std::string& root) {
  Rng rng{2};
  std::vector<std::string> originals;
  std::string buf;
  for (int d = 0; d < 10; d++) MakeDir(root + "/d" + std::to_string(d));
  for (int i = 0; i < 400; i++) {
    std::string p =
        root + "/d" + std::to_string(i % 10) + "/m" + std::to_string(i) + ".dat";
    Fill(rng, buf, (1u << 20) + rng.Below((7u << 20) + 1));
    WriteFile(p, buf);
    originals.push_back(p);
  }
  for (int i = 0; i < 100; i++) {
    std::string src = originals[rng.Below(originals.size())];
    std::string p = root + "/d" + std::to_string(rng.Below(10)) + "/copy" +
                    std::to_string(i) + ".dat";
    int fd = open(src.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    buf.resize(static_cast<size_t>(st.st_size));
    if (pread(fd, buf.data(), buf.size(), 0) != st.st_size) Die(src);
    close(fd);
    WriteFile(p, buf);
  }
}

void Large(const std::string& root) {
  Rng rng{3};
  std::string base;
  Fill(rng, base, size_t{64} << 20);
  for (int i = 0; i < 20; i++)
    WriteFile(root + "/same" + std::to_string(i) + ".bin", base);
  char last = base.back();
  for (int i = 0; i < 20; i++) {
    std::string near = base;
    near.back() = static_cast<char>(last + 1 + i);
    WriteFile(root + "/near" + std::to_string(i) + ".bin", near);
  }
}

void Names(const std::string& root) {
  Rng rng{4};
  // A vocabulary of 3,000 made-up title words, so that names share words
  // about as often as real titles do.
  std::vector<std::string> words;
  const char* const kSyllables[] = {
      "ka",  "lo",  "mi",  "ren", "sa",  "to",  "vel", "dar", "ni",  "qu",  "bel", "cor",
      "fin", "gra", "hol", "jun", "mar", "nor", "pil", "ros", "sil", "tam", "ur",  "wen"};
  const size_t kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
  while (words.size() < 3000) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(rng.Below(2)); k < n; k++) {
      w += kSyllables[rng.Below(kSyllableCount)];
    }
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    words.push_back(w);
  }
  const size_t kWordCount = words.size();
  const char* const kTags[] = {"1080p", "720p", "2160p", "WEB-DL", "BluRay",
                               "x264",  "x265", "HEVC",  "AAC"};
  const long kYearStart = 1704067200;  // 2024-01-01
  auto word = [&] { return words[rng.Below(kWordCount)]; };
  auto title = [&](int words) {
    std::string t = word();
    for (int i = 1; i < words; i++) t += " " + word();
    return t;
  };
  auto when = [&] { return kYearStart + static_cast<long>(rng.Below(365 * 86400)); };
  int made = 0;
  auto make = [&](const std::string& name, long mtime) {
    WriteFile(root + "/" + name, "", mtime);
    made++;
  };
  int serial = 0;
  while (made < 50000) {
    std::string n = std::to_string(serial++);
    long t = when();
    switch (rng.Below(8)) {
      case 0: {  // an episode with subtitles
        std::string show = title(2);
        std::string ep = show + " S0" + std::to_string(1 + rng.Below(5)) + "E" +
                         std::to_string(10 + rng.Below(20)) + " " + kTags[rng.Below(9)] +
                         " " + n;
        make(ep + ".mkv", t);
        make(ep + ".en.srt", t);
        if (rng.Below(2)) make(ep + ".zh.ass", t);
        break;
      }
      case 1: {  // a film, its subtitles and an extended cut
        std::string film = title(1 + static_cast<int>(rng.Below(3))) + " " + n + "." +
                           std::to_string(1990 + rng.Below(35));
        make(film + "." + kTags[rng.Below(9)] + ".mp4", t);
        make(film + ".srt", t);
        if (rng.Below(3) == 0) make(film + " Extended Cut.mp4", t);
        break;
      }
      case 2: {  // a song with lyrics
        std::string song = word() + " - " + title(2) + " " + n;
        make(song + ".mp3", t);
        make(song + ".lrc", t);
        break;
      }
      case 3: {  // a raw photo with its edit record and an export
        std::string img = "IMG_" + std::to_string(1000 + serial);
        make(img + ".CR2", t);
        make(img + ".xmp", t);
        make(img + ".jpg", t);
        break;
      }
      case 4: {  // a design project
        std::string job = title(2) + " " + n;
        make(job + ".psd", t);
        make(job + " v2.png", t + static_cast<long>(rng.Below(5 * 86400)));
        make(job + " brief.docx", t + static_cast<long>(rng.Below(30 * 86400)));
        break;
      }
      case 5:  // loose documents sharing common words
        make(title(3) + " notes " + n + ".txt", t);
        break;
      case 6:  // loose clips
        make(word() + " clip " + n + ".mov", t);
        break;
      default:  // screenshots and downloads
        make("Screenshot " + std::to_string(2024) + "-" + n + ".png", t);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s small|medium|large|names DIR\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  std::string root = argv[2];
  MakeDir(root);
  if (kind == "small") {
    Small(root);
  } else if (kind == "medium") {
    Medium(root);
  } else if (kind == "large") {
    Large(root);
  } else if (kind == "names") {
    Names(root);
  } else {
    std::fprintf(stderr, "unknown tree %s\n", kind.c_str());
    return 2;
  }
  return 0;
}

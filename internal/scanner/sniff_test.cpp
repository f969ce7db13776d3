#include "internal/scanner/sniff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/scanner/scanner.h"
#include "internal/testutil/testutil.h"

namespace larkspur::scanner {
namespace {

std::string Packets(int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += '\x47';
    out += std::string(187, '\x11');
  }
  return out;
}

TEST(SniffTest, ContentNamesTheTypeWhereTheNameDoesNot) {
  struct Case {
    std::string name, content, want;
  };
  const std::vector<Case> kCases = {
      {"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n", ".pem"},
      {"server.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n",
       ".pem"},
      {"Slides.key", std::string("PK\x03\x04", 4) + std::string(60, '\0'), ".key"},
      {"app.ts", "import { a } from './a';\nexport const b: number = a + 1;\n", ".ts"},
      {"clip.ts", Packets(8), ".m2ts"},
      {"tool", "#!/usr/bin/env python3\nimport sys\nprint(sys.argv)\n", ".py"},
      {"run", "#!/bin/sh\necho hello\n", ".sh"},
      {"picture",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29),
       ".png"},
      {"paper", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", ".pdf"},
      {"README", "This project tidies folders.\nRead the manual first.\n", ".txt"},
      {"saved", "\n<!DOCTYPE html>\n<html><body>hi</body></html>\n", ".html"},
      {"card", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n", ".vcf"},
      {"feed", "<?xml version=\"1.0\"?>\n<rss/>\n", ".xml"},
      {"dump", "{\"a\": [1, 2]}\n", ".json"},
      {"archive", std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + std::string(40, '\0'),
       ".zip"},
      {"empty", "", ""},
      {"notes.", "plain words\n", ".txt"},
  };
  testutil::TempDir dir;
  Sniffer sniffer;
  for (const Case& c : kCases) {
    testutil::WriteFile(dir.Path(c.name), c.content);
    EXPECT_EQ(sniffer.ExtensionFor(dir.Path(c.name), ExtensionOf(c.name)), c.want)
        << c.name;
  }
  // A pipe is never read: that would wait for a writer forever.
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(sniffer.ExtensionFor(dir.Path("pipe"), ""), "");
}

TEST(SniffTest, OnlyNamesThatSayNothingOrTwoThingsAreLookedAt) {
  for (std::string_view ext : {"", ".", ".ts", ".key"})
    EXPECT_TRUE(NeedsSniffing(ext)) << ext;
  for (std::string_view ext : {".txt", ".png", ".tsx", ".keynote", ".pem"}) {
    EXPECT_FALSE(NeedsSniffing(ext)) << ext;
  }
}

TEST(SniffTest, ScannerFillsTheExtensionOnRequest) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("id_rsa"), "-----BEGIN RSA PRIVATE KEY-----\nx\n");
  testutil::WriteFile(dir.Path("photo.jpg"), "-----BEGIN not really a jpeg");
  for (bool sniff : {false, true}) {
    Scanner scanner;
    scanner.sniff_content = sniff;
    auto r = scanner.Scan(std::stop_token{}, dir.path(), false, false);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Name, "id_rsa");
    EXPECT_EQ((*r)[0].Extension, sniff ? ".pem" : "");
    EXPECT_EQ((*r)[1].Extension, ".jpg");
  }
}

}  // namespace
}  // namespace larkspur::scanner

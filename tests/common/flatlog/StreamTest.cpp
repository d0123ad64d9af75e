/*
 * Runs the CRC-64 code and the text and byte streams, the latter on real files in temporary
 * folders, and compares the results with hand-written values. The stream tests share one idea: a
 * stream returns characters together with the byte offset at which each one starts, and its
 * position afterwards counts only bytes it has really consumed. ReadAll collects both through a
 * tiny buffer for the table of charsets. The last test feeds such a stream to LogExtractor in
 * several passes, each resuming at the byte where the one before stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/LogExtractor.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogStream.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

using namespace tqagent;

namespace {

std::wstring W(const std::filesystem::path& p) { return p.wstring(); }

TEST(CRC64, CheckValueAndSlicesAgreeWithBytewise) {
  // The nine digits are the customary input for comparing CRC implementations, so this one value
  // pins the polynomial, the bit order and the final inversion.
  EXPECT_EQ(CRC64::Compute("123456789", 9), 0x62EC59E3F1A4F00AULL);
  EXPECT_EQ(CRC64::Compute("", 0), 0u);
  std::string data;
  // As 37 is odd, the sequence runs through all 256 byte values before it repeats, so 1000 bytes
  // contain each value at least three times.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  const uint64_t whole = CRC64::Compute(data.data(), data.size());
  for (size_t split : {1u, 7u, 8u, 9u, 500u, 999u}) {
    uint64_t crc = CRC64::Update(CRC64::kInit, data.data(), split);
    crc = CRC64::Update(crc, data.data() + split, data.size() - split);
    // Update returns the running state, while Compute also inverts it at the end, so the bits are
    // flipped here before the two can match.
    EXPECT_EQ(crc ^ ~0ULL, whole) << split;
  }
  // One byte at a time takes only the byte-wise table.
  uint64_t crc = CRC64::kInit;
  for (char c : data) crc = CRC64::Update(crc, &c, 1);
  EXPECT_EQ(crc ^ ~0ULL, whole);
}

struct Decoded {
  std::wstring text;
  // Runs parallel to text: offsets[i] is the file position of the first byte behind text[i].
  std::vector<int64_t> offsets;
  int64_t tell;
};

Decoded ReadAll(const std::wstring& path, int64_t offset, const std::wstring& charset) {
  FLogTextStream s;
  EXPECT_TRUE(s.OpenWithCharset(path, offset, charset));
  Decoded d;
  wchar_t buf[3];
  int64_t offs[3];
  // Small reads so that characters straddle the calls.
  while (size_t n = s.Read(buf, offs, 3)) {
    d.text.append(buf, n);
    d.offsets.insert(d.offsets.end(), offs, offs + n);
  }
  // A Read of 0 means that nothing more can be decoded now, not that the file has ended: for "ab"
  // followed by E2 82 the position stays at 2, before the unfinished character.
  d.tell = s.Tell();
  return d;
}

TEST(FLogTextStream, DecodesCharsetsWithExactByteOffsets) {
  // In "utf8 invalid bytes", FF at 1 and C3 at 2 each become one U+FFFD, because "(" cannot
  // continue C3. The "(" itself is kept at 3, b is at 4, and the three bytes of the euro sign
  // start at 5, which leaves the position at 8.
  struct Case {
    const char* name;
    // UTF-16 rows pass an explicit length, since a plain literal would end at its first zero byte.
    std::string bytes;
    const wchar_t* charset;
    int64_t offset;
    std::wstring text;
    std::vector<int64_t> offsets;
    int64_t tell;
  } cases[] = {
      {"utf8 bom at 0", "\xEF\xBB\xBFhi\n", L"UTF-8", 0, L"hi\n", {3, 4, 5}, 6},
      {"utf8 bom at 3", "\xEF\xBB\xBFhi\n", L"UTF-8", 3, L"hi\n", {3, 4, 5}, 6},
      {"code page read as utf8", "\xC3\xA9", L"WINDOWS-1252", 0, L"\u00E9", {0}, 2},
      {"utf8 invalid bytes", "a\xFF\xC3(b\xE2\x82\xAC", L"UTF-8", 0, L"a\uFFFD\uFFFD(b\u20AC", {0, 1, 2, 3, 4, 5}, 8},
      {"utf8 lone trailing byte waits", "ab\xE2\x82", L"UTF-8", 0, L"ab", {0, 1}, 2},
      {"le with bom",
       std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       L"UTF-16LE",
       0,
       L"AB",
       {2, 4},
       6},
      {"le bom decides over be",
       std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       L"UTF-16BE",
       0,
       L"AB",
       {2, 4},
       6},
      {"be without bom", std::string("\0A\0B", 4), L"UTF-16BE", 0, L"AB", {0, 2}, 4},
      {"le without bom", std::string("A\0B\0", 4), L"UTF-16LE", 0, L"AB", {0, 2}, 4},
      {"be bom read at a later offset", std::string("\xFE\xFF\0A\0B", 6), L"UTF-16LE", 4, L"B", {4}, 6},
      {"surrogate pair and bad units",
       std::string("\x3D\xD8\x00\xDE"
                   "\x00\xDC"
                   "\x3D\xD8"
                   "A\0",
                   10),
       L"UTF-16LE",
       0,
       L"\U0001F600\uFFFD\uFFFD",
       {0, 4, 6},
       10},
      {"lone trailing byte in utf16", std::string("A\0B", 3), L"UTF-16LE", 0, L"A", {0}, 2},
  };
  tqtest::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "f.log";
    tqtest::WriteFile(path, c.bytes);
    const Decoded d = ReadAll(W(path), c.offset, c.charset);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.offsets, c.offsets) << c.name;
    EXPECT_EQ(d.tell, c.tell) << c.name;
  }
}

TEST(FLogTextStream, TrailingByteIsDeliveredOnceItsPartnerArrives) {
  tqtest::TempDir dir;
  const auto path = dir / "f.log";
  tqtest::WriteFile(path, std::string("A\0B", 3));
  FLogTextStream s;
  ASSERT_TRUE(s.OpenWithCharset(W(path), 0, L"UTF-16LE"));
  wchar_t buf[8];
  int64_t offs[8];
  EXPECT_EQ(s.Read(buf, offs, 8), 1u);
  // The lone low byte of B is not consumed, so the stream can still pair it up once the file has
  // grown.
  EXPECT_EQ(s.Read(buf, offs, 8), 0u);
  tqtest::WriteFile(path, std::string("A\0B\0C\0", 6));
  ASSERT_EQ(s.Read(buf, offs, 8), 2u);
  EXPECT_EQ(std::wstring(buf, 2), L"BC");
  EXPECT_EQ(offs[0], 2);
}

TEST(FLogTextStream, MissingFileReportsItsErrorNumber) {
  FLogTextStream s;
  EXPECT_FALSE(s.OpenWithCharset(L"/nonexistent/x.log", 0, L"UTF-8"));
  EXPECT_EQ(s.error(), ENOENT);
  FLogByteStream b;
  EXPECT_FALSE(b.open(L"/nonexistent/x.log"));
  EXPECT_EQ(b.error(), ENOENT);
}

TEST(FLogTextStream, FileStaysRenamableAndDeletableWhileOpen) {
  tqtest::TempDir dir;
  tqtest::WriteFile(dir / "a.log", "x\n");
  FLogTextStream s;
  ASSERT_TRUE(s.OpenWithCharset(W(dir / "a.log"), 0, L"UTF-8"));
  std::filesystem::rename(dir / "a.log", dir / "b.log");
  std::filesystem::remove(dir / "b.log");
  wchar_t buf[4];
  int64_t offs[4];
  // An open descriptor keeps the data reachable after the name is gone, so x and the line feed
  // still arrive.
  EXPECT_EQ(s.Read(buf, offs, 4), 2u);
}

// Characters above U+FFFF become surrogate pairs: U+1F600 minus 0x10000 is 0xF600, whose upper
// bits give D83D and lower ten bits DE00, written as 3D D8 00 DE.
std::string EncodeUtf16LE(const std::wstring& text) {
  std::string out;
  auto unit = [&](uint32_t u) { out += {char(u & 0xFF), char(u >> 8)}; };
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// A stop with a carried event in a file full of replaced input moves back exactly to that event.
TEST(FLogTextStream, ExtractorPushBackIsExactAfterReplacements) {
  for (const bool utf8 : {true, false}) {
    std::vector<std::wstring> expected;
    std::string bytes;
    for (int i = 0; i < 1500; ++i) {
      const std::wstring valid = L"line " + std::to_wstring(i) + L" \u20AC\U0001F600";
      // FF and C3 take one byte each in the file, but U+FFFD takes three in UTF-8. A position
      // computed by encoding the text again would therefore be wrong.
      bytes += utf8 ? ToUtf8(valid) + "\xFF\xC3" : EncodeUtf16LE(valid) + std::string("\x00\xDC", 2);
      std::wstring line = valid + (utf8 ? L"\uFFFD\uFFFD" : L"\uFFFD") + std::wstring(40, L'.');
      bytes += utf8 ? ToUtf8(std::wstring(40, L'.') + L"\n") : EncodeUtf16LE(std::wstring(40, L'.') + L"\n");
      expected.push_back(line);
    }
    const wchar_t* charset = utf8 ? L"UTF-8" : L"UTF-16LE";
    tqtest::TempDir dir;
    tqtest::WriteFile(dir / "f.log", bytes);
    std::vector<std::wstring> got;
    int64_t resumeAt = 0;
    for (int pass = 0; pass < 8 && got.size() < expected.size(); ++pass) {
      FLogTextStream s;
      ASSERT_TRUE(s.OpenWithCharset(W(dir / "f.log"), resumeAt, charset));
      int asked = 0;
      LogExtractor x(L"^", [&](LogExtractor::Batch& b, int64_t) { got.insert(got.end(), b.begin(), b.end()); });
      x.SetPartialWait(std::chrono::milliseconds(0));
      x.SetStopPredicate([&] { return ++asked > 1; });  // one chunk per pass
      x.Extract(s);
      EXPECT_GT(s.Tell(), resumeAt);
      resumeAt = s.Tell();
    }
    // Resuming too early would repeat lines and resuming too late would lose or cut them; both
    // show up here.
    EXPECT_EQ(got, expected) << charset;
    EXPECT_EQ(resumeAt, static_cast<int64_t>(bytes.size()));
  }
}

}  // namespace

/*
 * Points the process logger at a temporary folder and parses the files it writes. Text joins the
 * files, Records rebuilds records from their lines, and Matching filters those. Clear leaves the
 * files alone and only moves skip_, which Records applies.
 */
#include "tests/support/LogCapture.h"

#include <filesystem>

#include "common/utils/Logger.h"

namespace tqtest {

namespace {

// "2024-01-02 03:04:05.123456 0x0000abcd <warng> Source:12          | message"
bool IsRecordStart(const std::string& line) {
  // The length check comes first: it keeps the fixed offsets within the line.
  return line.size() > 40 && line[4] == '-' && line[10] == ' ' && line[19] == '.' && line.compare(27, 2, "0x") == 0;
}

}  // namespace

LogCapture::LogCapture() { tqagent::Logger::Init(dir_.path().wstring(), L"test"); }

LogCapture::~LogCapture() { tqagent::Logger::Shutdown(); }

std::string LogCapture::Text() const {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) all += ReadFile(entry.path());
  return all;
}

std::vector<std::string> LogCapture::Records() const {
  const std::string all = Text();
  std::vector<std::string> records;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(pos, end - pos);
    pos = end + 2;
    if (IsRecordStart(line)) {
      const size_t open = line.find('<');
      const size_t close = line.find('>', open);
      const size_t bar = line.find("| ", close);
      // The example above becomes "warng message"; the bar is sought after the severity, so a
      // later one stays in the message.
      records.push_back(line.substr(open + 1, close - open - 1) + " " +
                        (bar == std::string::npos ? std::string() : line.substr(bar + 2)));
    } else if (!records.empty()) {
      // A line without a record prefix continues the message before it.
      records.back() += "\n" + line;
    }
  }
  if (skip_ >= records.size()) return {};
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(skip_));
  return records;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
  std::vector<std::string> out;
  for (auto& r : Records()) {
    if (r.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Records() already leaves out skipped ones, so adding is right: 5 records, then 2 more, give 5
// and then 7.
void LogCapture::Clear() { skip_ += Records().size(); }

}  // namespace tqtest

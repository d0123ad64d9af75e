// Sends the process log to a temporary folder for one test and reads its records back.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace tqtest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records written so far as "<severity> <message>", the source prefix left out; CR LF inside
  // a message reads as "\n".
  std::vector<std::string> Records() const;
  // Records whose message contains the text.
  std::vector<std::string> Matching(const std::string& text) const;
  // The bytes of the log files, as written.
  std::string Text() const;
  void Clear();

 private:
  TempDir dir_;
  size_t skip_ = 0;
};

}  // namespace tqtest

// The Application channel of the event-log store, exported as XML into a private temporary file
// for the support archive; the file is removed with the object.
#pragma once

#include <string>

namespace tqagent {

class ApplicationLogExport {
 public:
  // Empty path when there is no store, no Application channel or no temporary folder.
  ApplicationLogExport();
  ~ApplicationLogExport();
  ApplicationLogExport(const ApplicationLogExport&) = delete;
  ApplicationLogExport& operator=(const ApplicationLogExport&) = delete;

  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace tqagent

/*
 * Copies the Application channel into a temporary file while the object is constructed, one XML
 * text and a newline per record. The path is published only after the file was written and closed
 * without error; on failure it stays empty. The destructor deletes the file, so the object has to
 * live until the archive is packed.
 */
#include "support/linux/ApplicationLogExport.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"
#include "eventlog/EventLogStore.h"

namespace tqagent {

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

ApplicationLogExport::ApplicationLogExport() {
  std::wstring temp;
  if (!GetKnownFolderPath(KnownFolder::Temp, temp)) return;
  // mkstemp replaces the X characters in place, so name holds the real path afterwards.
  std::string name = ToUtf8(JoinPath(temp, L"tessaro-agent-support-XXXXXX"));
  // mkstemp creates the file 0600 and never through a link.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return;
  std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    ::unlink(name.c_str());
    return;
  }
  bool written = true;
  try {
    auto store = EventLogStore::Open(EventLogStoreDir(), false);
    store->ForEach("Application", 0, [&](const EventLogRecord& record) {
      std::string line = EventLogRecordXml(record);
      line += '\n';
      // After one short write the flag stays false and the && skips the remaining writes.
      written = written && std::fwrite(line.data(), 1, line.size(), file.get()) == line.size();
    });
  } catch (const std::exception&) {
    written = false;
  }
  // fclose flushes the buffer and can fail too, so its result counts. It stands first in the && to
  // run even after a failed write, and release() keeps FileCloser from closing twice.
  written = std::fclose(file.release()) == 0 && written;
  if (!written) {
    ::unlink(name.c_str());
    return;
  }
  path_ = FromUtf8(name);
}

ApplicationLogExport::~ApplicationLogExport() {
  if (!path_.empty()) ::unlink(ToUtf8(path_).c_str());
}

}  // namespace tqagent

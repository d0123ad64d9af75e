// Packs the agent's configuration files, its log files and extra entries (the exported
// Application channel) into one zip archive, printing progress to a console stream.
// Single-threaded; reads files only, never follows links out of the folders it packs.
#pragma once

#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace tqagent {

class ZipFile;

class SupportCollector {
 public:
  SupportCollector(std::wstring effectiveConfigFolder, std::wstring logFolder, std::wstring configFolder,
                   std::ostream& output);

  void AddEntry(const std::wstring& source, const std::wstring& name);
  // "tessaro-agent-<host>-YYYY-MM-DD--HH.MM.SS.zip" in local time; without the host when unknown.
  std::wstring MakeZipName() const;
  // 0 when the archive was made, 1 when it failed (the text is printed). A configuration or log folder
  // whose path is refused (RefusalToRead) is left out, and the refusal printed.
  int Collect(const std::wstring& outputFolder);
  const std::wstring& GetZipPath() const { return zipPath_; }

 private:
  std::wstring effectiveConfigFolder_;
  std::wstring logFolder_;
  std::wstring configFolder_;
  std::wstring zipPath_;
  std::list<std::pair<std::wstring, std::wstring>> extraEntries_;
  std::ostream& output_;
};

// Creates the archive `name` in `folder` as a new file; when another file has that name, the first free
// one of "<name>-1.zip" .. "<name>-999.zip", and past them "<name>-" with six random letters and digits,
// tried until one is free; each made only where nothing was. Its path in `path`. Throws ZipError when
// none can be made.
std::unique_ptr<ZipFile> CreateArchive(const std::wstring& folder, const std::wstring& name, std::wstring& path);

// Adds one regular file; anything else, or a file that cannot be opened, is reported and left out.
void AddFileToZip(const std::wstring& source, const std::wstring& name, ZipFile& zip, std::ostream& output);
// Adds the regular files directly in a folder, under prefix + "/" + file name, except `skip`. A folder
// that is a link is reported like one that cannot be opened and left out.
void AddDirectoryToZip(const std::wstring& folder, const std::wstring& prefix, const std::wstring& skip, ZipFile& zip,
                       std::ostream& output);

}  // namespace tqagent

// Base of a long-running program body driven by the service wrapper or a console loop.
#pragma once

#include <string>
#include <vector>

namespace tqagent {

class Daemon {
 public:
  Daemon(const std::wstring& dataDirectory, const std::wstring& logDirectory);
  virtual ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Applies "--datadir" and "--logdir" of the start parameters (the first one is not examined),
  // makes both folders private to this account (MakePrivateFolder, which judges every level of their
  // paths; what it tightened and removed is logged) and starts logging. Throws std::runtime_error
  // (FolderRefused for a folder that is refused) or the file-system error.
  virtual void Init(const std::vector<std::wstring>& startParameters);
  // Runs before logging starts.
  virtual void Prepare() {}
  virtual void Finalize() {}

  const std::wstring& GetDataDirectory() const { return dataDirectory_; }
  const std::wstring& GetLogDirectory() const { return logDirectory_; }
  const std::wstring& GetName() const { return name_; }
  void SetName(const std::wstring& name) { name_ = name; }

 private:
  std::wstring logDirectory_;
  std::wstring dataDirectory_;
  std::wstring name_;
};

}  // namespace tqagent

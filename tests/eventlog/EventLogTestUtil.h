// Shared pieces of the event-log tests: a store in a temporary folder, the tool as a child
// process, and rendering helpers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/EventLogApi.h"
#include "eventlog/EventLogStore.h"
#include "eventlog/WaitObject.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace evttest {

// Runs tqevtlog with the arguments; returns its exit status, stdout in *out.
inline int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> all{TQEVTLOG_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers in argv refer into the strings of all, so all must be complete before they are
  // taken and must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as descriptor 1
  // does not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would never see the end of the output.
  // After a failed spawn no writer is left, so the loop ends at once.
  close(pipeFds[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (rc != 0) return -1;
  int status = 0;
  // Waiting comes after reading: a tool that fills the pipe would otherwise block and never exit.
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh, initialised store in its own folder. Members are built in the order declared, which dir
// and store rely on, and destroyed in reverse, so the store goes before its folder.
struct StoreFixture {
  tqtest::TempDir temp;
  std::string dir = temp.path().string();
  std::unique_ptr<tqagent::EventLogStore> store = [this] {
    auto s = tqagent::EventLogStore::Open(dir, true);
    s->Init();
    return s;
  }();

  uint64_t Write(const std::string& channel, const std::string& text, const std::string& provider = "P") {
    tqagent::EventLogRecord r;
    r.channel = channel;
    r.provider = provider;
    tqagent::EventLogItem item;
    item.text = text;
    r.items.push_back(item);
    return store->Write(r);
  }
};

// Renders values by XPath into buf; returns the values.
inline const tqagent::EvtVariant* RenderValues(tqagent::EventLogApi& api, tqagent::EvtHandle event,
                                               const std::vector<std::wstring>& paths, std::vector<uint8_t>& buf) {
  tqagent::EvtHandle ctx = 0;
  if (api.CreateRenderContext(paths, &ctx) != 0) return nullptr;
  // This call passes no buffer and is expected to fail, giving the byte count for the second. The
  // returned array lies inside buf, so it holds only until buf is changed or freed.
  uint32_t used = 0, count = 0;
  if (api.Render(ctx, event, tqagent::kEvtRenderEventValues, 0, nullptr, &used, &count) !=
      tqagent::kEvtErrorInsufficientBuffer)
    return nullptr;
  buf.assign(used, 0);
  const uint32_t rc = api.Render(ctx, event, tqagent::kEvtRenderEventValues, used, buf.data(), &used, &count);
  api.Close(ctx);
  return rc == 0 ? reinterpret_cast<const tqagent::EvtVariant*>(buf.data()) : nullptr;
}

inline std::wstring RenderText(tqagent::EventLogApi& api, tqagent::EvtHandle fragment, uint32_t flags) {
  uint32_t used = 0, count = 0;
  api.Render(0, fragment, flags, 0, nullptr, &used, &count);
  // The size is in bytes, hence the division; the extra element stays zero and ends the text.
  std::vector<wchar_t> buf(used / sizeof(wchar_t) + 1);
  if (api.Render(0, fragment, flags, used, buf.data(), &used, &count) != 0) return L"<render failed>";
  return buf.data();
}

}  // namespace evttest

// One run of a script: /bin/sh starts the script file, named as "$0" so that the shell never
// parses the path, in a process group of its own, with a clean signal mask, default signal
// actions, only its standard streams inherited and the agent's environment without its service
// identity. Those streams are pipes whose parent ends are stream descriptors on the collector's
// I/O service, each with a strand of its own.
//
// Terminate and Kill signal the whole group, so that whatever the script started goes too. The
// group leader is reaped only in the destructor, after the final kill of the group: until then
// its id (also the group's id) cannot be taken by another process.
//
// No lock of its own: the owning session serialises the calls. It never writes to the script's
// standard input.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace tqagent {

class Process {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;
  using PipePtr = std::shared_ptr<Pipe>;

  // Runs workingFolder/script (a "\" in the script counts as "/") with the working folder as
  // current folder. Throws std::runtime_error, or boost::system::system_error for a pipe that
  // cannot be assigned; nothing is left running then.
  Process(const std::wstring& workingFolder, const std::wstring& script, boost::asio::io_context& io);
  // Ends whatever still runs in the group and reaps the leader.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The shell has not ended yet. Throws std::runtime_error when the system cannot tell.
  bool IsRunning();
  // SIGTERM to the group.
  void Terminate();
  // SIGKILL to the group, then the pipes are closed: reads still pending end as aborted.
  void Kill();
  // True when the shell ended within the time.
  bool Wait(uint32_t milliseconds);

  // Parent ends of the script's standard output and error; readers share them.
  const PipePtr& OutputPipe() const { return output_; }
  const PipePtr& ErrorPipe() const { return error_; }
  pid_t Pid() const { return pid_; }

  // Runs through the pipe's own strand, so that it never overlaps a read of it.
  static void ClosePipe(const PipePtr& pipe);
  // The file that a run of `script` in `workingFolder` starts.
  static std::string PathOf(const std::wstring& workingFolder, const std::wstring& script);

 private:
  bool HasEnded();

  std::wstring name_;
  PipePtr output_;
  PipePtr error_;
  PipePtr input_;
  pid_t pid_ = -1;
};

}  // namespace tqagent

// What the stand-in receivers run by hand share: the port option and the signals that end them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>

namespace tqtest {

// False when the text is no port number.
inline bool ReadPort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Blocks Ctrl+C and SIGTERM for this thread and the threads it starts afterwards: the program waits for them.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace tqtest

// The one error of the HTTP client's request engine: a text, libcurl's result code (0 when the failure is
// not one of libcurl's) and whether it is a transport failure.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tqagent {

class CurlException : public std::runtime_error {
 public:
  CurlException(const std::string& text, int32_t code, bool transportError)
      : std::runtime_error(text), code_(code), transportError_(transportError) {}

  int32_t GetCode() const { return code_; }
  bool IsTransportError() const { return transportError_; }

 private:
  int32_t code_;
  bool transportError_;
};

}  // namespace tqagent

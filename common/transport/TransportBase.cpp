#include "common/transport/TransportBase.h"

namespace tqagent {

void TransportBase::SetUrl(const std::wstring& url) {
  std::lock_guard<std::mutex> lock(urlMutex_);
  url_ = url;
}

std::wstring TransportBase::GetUrl() const {
  std::lock_guard<std::mutex> lock(urlMutex_);
  return url_;
}

}  // namespace tqagent

/*
 * Guards the transport's URL with a mutex and hands out copies, never references.
 */
#include "common/transport/TransportBase.h"

namespace tqagent {

void TransportBase::SetUrl(const std::wstring& url) {
  MutexLock lock(&urlMutex_);
  url_ = url;
}

std::wstring TransportBase::GetUrl() const {
  MutexLock lock(&urlMutex_);
  return url_;
}

}  // namespace tqagent

// Reads one pipe of a script run on the collector's I/O threads and feeds a ScriptLogExtractor.
// Every handler (read completions, the deadline that forces pending bytes out when the output
// pauses, marker replacement, stop) runs through the stream's own strand, so the extractor needs
// no lock. Handlers hold the reader by a shared pointer: a completion that was queued before a
// cancel still finds it alive. At the end of the stream it posts the close handler, once; a read
// that was aborted (the pipe closed by a kill, or Stop) ends it silently.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/scriptlog/ScriptLogExtractor.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

template <class Stream>
class AsyncLogExtractor : public std::enable_shared_from_this<AsyncLogExtractor<Stream>> {
 public:
  using StreamPtr = std::shared_ptr<Stream>;
  using CloseHandler = std::function<void()>;

  static constexpr std::chrono::milliseconds kMinDeadline{100};

  // Starts reading at once. A malformed marker throws boost::regex_error.
  static std::shared_ptr<AsyncLogExtractor> Create(boost::asio::io_context& io, StreamPtr stream,
                                                   const std::string& marker, ScriptLogExtractor::Handler entries,
                                                   CloseHandler close, std::chrono::milliseconds deadline) {
    std::shared_ptr<AsyncLogExtractor> reader(
        new AsyncLogExtractor(io, std::move(stream), marker, std::move(entries), std::move(close), deadline));
    boost::asio::post(reader->stream_->get_executor(), [reader] { reader->StartRead(); });
    return reader;
  }

  virtual ~AsyncLogExtractor() = default;
  AsyncLogExtractor(const AsyncLogExtractor&) = delete;
  AsyncLogExtractor& operator=(const AsyncLogExtractor&) = delete;

  // The rest of the stream is cut with the new marker and handed to the new handler.
  void PostSetMarker(std::string marker, ScriptLogExtractor::Handler entries) {
    auto self = this->shared_from_this();
    boost::asio::post(stream_->get_executor(),
                      [self, marker = std::move(marker), entries = std::move(entries)]() mutable {
                        self->extractor_.SetMarker(marker, std::move(entries));
                      });
  }

  // Ends reading without a final feed and without the close handler.
  void Stop() {
    auto self = this->shared_from_this();
    boost::asio::post(stream_->get_executor(), [self] {
      self->stopped_ = true;
      self->timer_.cancel();
      boost::system::error_code ec;
      self->stream_->cancel(ec);
    });
  }

 private:
  AsyncLogExtractor(boost::asio::io_context& io, StreamPtr stream, const std::string& marker,
                    ScriptLogExtractor::Handler entries, CloseHandler close, std::chrono::milliseconds deadline)
      : io_(io),
        stream_(std::move(stream)),
        extractor_(marker, std::move(entries)),
        close_(std::move(close)),
        deadline_(std::max(deadline, kMinDeadline)),
        timer_(stream_->get_executor()) {}

  void StartRead() {
    if (stopped_) return;
    auto self = this->shared_from_this();
    stream_->async_read_some(boost::asio::buffer(buffer_),
                             [self](const boost::system::error_code& ec, size_t count) { self->OnRead(ec, count); });
  }

  void OnRead(const boost::system::error_code& ec, size_t count) {
    if (ec == boost::asio::error::operation_aborted || stopped_) {
      TQ_LOG(debg2) << L"Pipe read error: boost::asio::error::operation_aborted";
      return;
    }
    timer_.cancel();
    if (ec) {
      // A closed pipe is the normal end of the stream.
      TQ_LOG(debg2) << L"Pipe read error: " << FromUtf8(ec.message());
      Feed(buffer_.data(), count, true);
      boost::asio::post(io_, std::move(close_));
      return;
    }
    TQ_LOG(debg2) << L"Async read completed with " << count << L" bytes of read data";
    Feed(buffer_.data(), count, false);
    StartRead();
    if (extractor_.PendingCount() > 0) {
      auto self = this->shared_from_this();
      timer_.expires_after(deadline_);
      timer_.async_wait([self](const boost::system::error_code& error) { self->OnDeadline(error); });
    }
  }

  void OnDeadline(const boost::system::error_code& ec) {
    if (ec || stopped_) return;
    TQ_LOG(debg2) << L"Deadline timeout expired. Forcing log extraction for " << extractor_.PendingCount() << L" bytes";
    Feed(nullptr, 0, true);
  }

  // A failing handler loses its own texts only: the stream is read on to its end, so that the
  // session sees it close.
  void Feed(const char* data, size_t size, bool final) {
    try {
      extractor_.Feed(data, size, final);
    } catch (const std::exception& e) {
      TQ_LOG_LIMITED(error) << L"Cannot handle a script's output: " << FromUtf8(e.what());
    }
  }

  boost::asio::io_context& io_;
  StreamPtr stream_;
  ScriptLogExtractor extractor_;
  CloseHandler close_;
  const std::chrono::milliseconds deadline_;
  boost::asio::steady_timer timer_;
  std::array<char, ScriptLogExtractor::kMaxPending> buffer_;
  // Set and read on the strand only.
  bool stopped_ = false;
};

}  // namespace tqagent

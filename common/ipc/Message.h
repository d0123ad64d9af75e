// The messages that the agent and the updater exchange through the update channel, and the
// registry that turns a record's type name back into an empty message. Messages are plain values:
// no thread of their own, no locks; the registry is built once and only read afterwards.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <memory>
#include <string>

namespace IPC {

class Message {
 public:
  using Ptr = std::shared_ptr<Message>;

  virtual ~Message() = default;
  // The payload of the record; never holds a zero byte.
  virtual std::string Serialize() const = 0;
  // Throws std::runtime_error for a payload of another form.
  virtual void Deserialize(const std::string& payload) = 0;
  void SetSender(const std::string& sender) { sender_ = sender; }
  const std::string& GetSender() const { return sender_; }
  virtual const std::string& GetTypeName() const = 0;

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

 private:
  std::string sender_;
};

enum PackageType { kPackageUnsupported = 0, kPackageMsi = 1, kPackageDeb = 2, kPackageRpm = 3 };

enum UpdateStatus { kStatusDownloaded = 1, kStatusInstalling = 2, kStatusFailed = 3 };

extern const std::string kUpdateMessageType;
extern const std::string kAgentStopMessageType;
extern const std::string kAgentStoppedMessageType;

// A downloaded package handed to the updater, and what became of it.
class UpdateMessage : public Message {
 public:
  UpdateMessage() = default;
  // Status 1 (downloaded), no sender.
  UpdateMessage(const std::string& version, const std::wstring& path, int type);

  // {"sender":..,"version":..,"path":..,"type":..,"status":..}, compact, in this order.
  std::string Serialize() const override;
  void Deserialize(const std::string& payload) override;
  const std::string& GetTypeName() const override { return kUpdateMessageType; }

  const std::string& GetVersion() const { return version_; }
  const std::wstring& GetPath() const { return path_; }
  int GetType() const { return type_; }
  int GetStatus() const { return status_; }
  void SetStatus(int status) { status_ = status; }

 private:
  std::string version_;
  std::wstring path_;
  int type_ = 0;
  int status_ = 0;
};

// The updater asks the agent to stop before the deadline (local time).
class AgentStopMessage : public Message {
 public:
  AgentStopMessage() = default;
  explicit AgentStopMessage(const boost::posix_time::ptime& deadline) : deadline_(deadline) {}

  // "2024-Mar-05 08:07:06", with ".ffffff" only when the time has a fraction.
  std::string Serialize() const override;
  void Deserialize(const std::string& payload) override;
  const std::string& GetTypeName() const override { return kAgentStopMessageType; }

  const boost::posix_time::ptime& GetDeadline() const { return deadline_; }
  // The deadline lies before the current local time, in whole seconds.
  bool IsExpired() const;

 private:
  boost::posix_time::ptime deadline_;
};

// The agent's answer once it has stopped; no payload.
class AgentStoppedMessage : public Message {
 public:
  std::string Serialize() const override { return std::string(); }
  void Deserialize(const std::string&) override {}
  const std::string& GetTypeName() const override { return kAgentStoppedMessageType; }
};

// An AgentStopMessage whose deadline has passed: nobody acts on it any more.
bool IsExpiredStopRequest(const Message& message);

class MessageFactory {
 public:
  virtual ~MessageFactory() = default;
  virtual Message::Ptr Create() const = 0;
};

// A new empty message of the registered type; empty when the name is unknown.
Message::Ptr FindMessageFactory(const std::string& typeName);

}  // namespace IPC

/*
 * Prepares the numbered input of delivery tests and turns the requests recorded by the fake server
 * back into lists of texts to compare with it. A batch counts when its path is the ingest path and
 * the recorded reply accepted it, so refused attempts that are sent again do not show up twice.
 * Malformed content becomes a marker in angle brackets instead of being skipped, which keeps its
 * position and makes a comparison fail visibly.
 */
#include "tests/support/Delivery.h"

#include <rapidjson/document.h>

#include "tests/support/TempDir.h"

namespace tqtest {

std::vector<std::string> NumberedTexts(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  // The end is exclusive: "m", 3, 5 gives "m3" and "m4", and equal bounds give an empty list, so
  // adjoining ranges do not overlap.
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

void AppendLines(const std::filesystem::path& path, const std::vector<std::string>& texts) {
  std::string bytes;
  for (const auto& t : texts) bytes += t + "\n";
  // The lines are joined first and handed over in one call instead of one call per line.
  AppendFile(path, bytes);
}

FakeCentralServer::Reply Accepted(bool closeAfter) {
  FakeCentralServer::Reply reply = FakeCentralServer::Answer(200, R"({"status":"ok"})");
  reply.closeAfter = closeAfter;
  return reply;
}

void ServeAsCentralServer(FakeCentralServer& server) {
  server.SetReply(kStatusPath, FakeCentralServer::Answer(200, "{}"));
  // 304 tells the agent that its configuration is unchanged, so no body is needed.
  server.SetReply(kConfigPath, FakeCentralServer::Answer(304));
  server.SetReply(kIngestPath, Accepted());
}

namespace {

std::string FieldContent(const rapidjson::Value& message, const std::string& field) {
  if (!message.HasMember("fields") || !message["fields"].IsArray()) return "<none>";
  for (const auto& f : message["fields"].GetArray()) {
    // The first field with the wanted name decides; entries without a text name are passed over.
    if (!f.IsObject() || !f.HasMember("name") || !f["name"].IsString() || f["name"].GetString() != field) continue;
    if (!f.HasMember("content")) return "<none>";
    const auto& content = f["content"];
    if (content.IsString()) return content.GetString();
    // Integers are turned into text, so 42 and "42" compare equal. Fractions, booleans and null
    // end as "<not text>".
    if (content.IsInt64()) return std::to_string(content.GetInt64());
    if (content.IsUint64()) return std::to_string(content.GetUint64());
    return "<not text>";
  }
  return "<none>";
}

// A 200 accepts a batch only when its body says so.
bool AcceptedByReply(const FakeCentralServer::Request& r) {
  // Judges by the reply the server gave, not by the request, so a 200 with another status or an
  // unreadable body does not count.
  if (r.replied != 200) return false;
  rapidjson::Document reply;
  reply.Parse(r.repliedBody.c_str(), r.repliedBody.size());
  return !reply.HasParseError() && reply.IsObject() && reply.HasMember("status") && reply["status"].IsString() &&
         std::string(reply["status"].GetString()) == "ok";
}

}  // namespace

std::vector<std::vector<std::string>> AcceptedBatchTexts(const FakeCentralServer& server, const std::string& field) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : server.Requests()) {
    // rfind with position 0 is a prefix test, so a path with a query string behind it also
    // matches.
    if (r.path.rfind(kIngestPath, 0) != 0 || !AcceptedByReply(r)) continue;
    rapidjson::Document body;
    body.Parse(r.body.c_str(), r.body.size());
    // The entry is added before the body is examined, so an unreadable or empty batch still takes
    // its place in arrival order.
    std::vector<std::string>& texts = out.emplace_back();
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("messages") || !body["messages"].IsArray()) {
      texts.push_back("<unreadable batch>");
      continue;
    }
    for (const auto& m : body["messages"].GetArray()) {
      if (!field.empty()) {
        texts.push_back(FieldContent(m, field));
      } else {
        texts.push_back(m.HasMember("text") && m["text"].IsString() ? m["text"].GetString() : "<no text>");
      }
    }
  }
  return out;
}

std::vector<std::string> DeliveredTexts(const FakeCentralServer& server, const std::string& field) {
  std::vector<std::string> out;
  // Batch borders vanish here and a batch without events adds nothing; order and duplicates are
  // kept, so a text delivered twice appears twice.
  for (const auto& batch : AcceptedBatchTexts(server, field)) out.insert(out.end(), batch.begin(), batch.end());
  return out;
}

}  // namespace tqtest

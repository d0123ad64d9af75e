// What the end-to-end tests send through the agent and what arrives: numbered texts (the oracle is the
// exact sequence at the receiver) and the texts of the batches that the fake central server accepted.
// Plain functions; the server's own threads are not touched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FakeCentralServer.h"
#include "tests/support/ServerPaths.h"

namespace tqtest {

// prefix + from ... prefix + (to - 1).
std::vector<std::string> NumberedTexts(const std::string& prefix, int from, int to);
// Each text as one line at the end of the file.
void AppendLines(const std::filesystem::path& path, const std::vector<std::string>& texts);

// An accepted batch, with the connection closed after it on request.
FakeCentralServer::Reply Accepted(bool closeAfter = false);
// Answers as an idle central server does: the status taken, the configuration unchanged, batches accepted.
void ServeAsCentralServer(FakeCentralServer& server);
// The texts of the events of each batch that the server accepted, in arrival order; with `field`, the
// content of that field of each event instead ("<none>" where it is missing).
std::vector<std::vector<std::string>> AcceptedBatchTexts(const FakeCentralServer& server,
                                                         const std::string& field = std::string());
// The same, all batches in one list.
std::vector<std::string> DeliveredTexts(const FakeCentralServer& server, const std::string& field = std::string());

}  // namespace tqtest

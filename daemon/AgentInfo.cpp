/*
 * Describes the running agent for its log: who runs it, on what system, since when and with which
 * libraries. The constructor gathers the lasting facts, and SetStartTimeNow must run before Format
 * for the start time to show. Format builds one block that serves both the log entry and the head
 * of a new log file, which finds it through the process's daemon.
 */
#include "daemon/AgentInfo.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <ostream>

#include "common/utils/Logger.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/Version.h"
#include "daemon/AgentDaemon.h"

namespace tqagent {

AgentInfo::AgentInfo()
    : osName(FromUtf8(GetOSName())),
      osVersion(GetOSVersion()),
      osArchitecture(GetOSArchitecture()),
      user(GetUserDomainPrefix() + GetCurrentUserName()),
      executablePath(GetExecutablePath()) {}

void AgentInfo::SetStartTimeNow() {
  startTime = FromUtf8(boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time()));
}

std::wstring AgentInfo::Format() const {
  const wchar_t end = Logger::kLineBreak;
  std::wstring text;
  text += L"    Agent Build     : " + FromUtf8(GetAgentVersion()) + end;
  text += L"    Start Time      : " + startTime + end;
  text += L"    Running as user : " + user + end;
  // Asked at each call, unlike the stored fields.
  text += L"    Our Process ID  : " + std::to_wstring(::getpid()) + end;
  text += L"    Executable Path : " + executablePath + end;
  text += L"    Operating System: " + osName + L" " + osVersion + L" " + osArchitecture + end;
  return text;
}

void AgentInfo::Log() const { TQ_LOG(trace) << Logger::kLineBreak << Logger::kLineBreak << Format(); }

// Written like the records, with CR LF line ends.
void WriteLogFileHeader(std::ostream& out) {
  std::string text =
      "--- Ostwin Tessaro Agent log continuation "
      "-------------------------------------------------------------------\r\n\r\n";
  // There is no daemon before GetInstance or once DeleteInstance has begun; the header then goes
  // out without the agent's block.
  if (AgentDaemon* daemon = AgentDaemon::Instance()) Logger::AppendText(text, daemon->GetAgentInfo().Format());
  text += "\r\n";
  out << text << std::flush;
}

void LogLibraryVersions() {
  // The version calls here ask the libraries loaded at run time, which can differ from the headers
  // used in the build.
  TQ_LOG(trace) << L"OpenSSL version: " << FromUtf8(OpenSSL_version(OPENSSL_VERSION)) << L", SSLv3: " << L"enabled";
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::wstring features;
  if (curl->features & CURL_VERSION_IPV6) features += L"IPv6, ";
  if (curl->features & CURL_VERSION_SSL) features += L"TLS, ";
  if (curl->features & CURL_VERSION_UNIX_SOCKETS) features += L"Unix domain sockets, ";
  if (curl->features & CURL_VERSION_LIBZ) features += L"Libz, ";
  // Drops the last separator: "IPv6, TLS, " has 11 characters and becomes the 9 of "IPv6, TLS".
  // Without the check, an empty text would make size() - 2 wrap round to a huge length.
  if (features.size() > 2) features.resize(features.size() - 2);
  TQ_LOG(trace) << L"Curl version: " << FromUtf8(curl->version) << L" Supported features: " << features;
  TQ_LOG(trace) << L"SQLite version: " << FromUtf8(sqlite3_libversion());
}

}  // namespace tqagent

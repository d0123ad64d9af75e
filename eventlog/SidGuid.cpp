/*
 * Validates and resolves SID strings and converts GUIDs between text and EvtGuid. A local user's
 * SID ends in the uid, so SidForUid builds it by appending the number and LookupAccountSid cuts
 * the number off again to ask the password database. FormatGuid writes a form that ParseGuid
 * accepts, so a GUID survives the trip through text. Bad input makes the checking and parsing
 * functions return false.
 */
#include "eventlog/SidGuid.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "eventlog/EventLogText.h"

namespace tqagent {

namespace {

// Cuts at the first dot, so "web1.lan" gives "web1"; empty if the name cannot be read. The last
// byte of the zeroed buffer is held back because gethostname need not terminate a truncated name.
std::string ShortHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  std::string host(buf);
  const size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

bool AllDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

bool IsValidSid(const std::string& sid) {
  if (sid.size() < 5 || sid.compare(0, 4, "S-1-") != 0) return false;
  size_t pos = 4;
  while (true) {
    const size_t dash = sid.find('-', pos);
    const size_t end = dash == std::string::npos ? sid.size() : dash;
    // Each part needs 1 to 20 digits: "S-1-5-18" passes with 5 and 18, "S-1-5-" fails on its empty
    // last part.
    if (end - pos > 20 || !AllDigits(sid, pos, end)) return false;
    if (dash == std::string::npos) return true;
    pos = dash + 1;
  }
}

std::string SidForUid(unsigned uid) { return "S-1-22-1-" + std::to_string(uid); }

bool LookupAccountSid(const std::string& sid, std::string* name, std::string* domain) {
  static const struct {
    const char* sid;
    const char* name;
  } kWellKnown[] = {{"S-1-5-18", "SYSTEM"}, {"S-1-5-19", "LOCAL SERVICE"}, {"S-1-5-20", "NETWORK SERVICE"}};
  for (const auto& w : kWellKnown) {
    if (sid == w.sid) {
      *name = w.name;
      *domain = "NT AUTHORITY";
      return true;
    }
  }
  static const std::string kUnixUser = "S-1-22-1-";
  // Ten digits are enough for a 32-bit uid and keep stoull below from overflowing.
  if (sid.compare(0, kUnixUser.size(), kUnixUser) != 0 || !AllDigits(sid, kUnixUser.size(), sid.size()) ||
      sid.size() - kUnixUser.size() > 10)
    return false;
  const unsigned long long uid = std::stoull(sid.substr(kUnixUser.size()));
  // 4294967295 is refused because as a uid_t it equals -1, which stands for no user.
  if (uid > 0xFFFFFFFEull) return false;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  while (true) {
    const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit, so the buffer doubles, 16384 to 32768 and so on, until
    // it has reached 1 MiB.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A zero return code with a null result means there is no such user.
    if (rc != 0 || !result) return false;
    break;
  }
  *name = pw.pw_name;
  *domain = ShortHostName();
  return true;
}

std::string FormatGuid(const EvtGuid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool ParseGuid(const std::string& text, EvtGuid* guid) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    hex += t[i];
  }
  // hex now holds exactly 32 checked digits, so stoull cannot throw; *guid stays untouched on the
  // failure paths above.
  auto part = [&](size_t pos, size_t len) { return std::stoull(hex.substr(pos, len), nullptr, 16); };
  guid->Data1 = static_cast<uint32_t>(part(0, 8));
  guid->Data2 = static_cast<uint16_t>(part(8, 4));
  guid->Data3 = static_cast<uint16_t>(part(12, 4));
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(part(16 + 2 * i, 2));
  return true;
}

}  // namespace tqagent

/*
 * Gathers facts about the machine, system and process from small text files, uname, the user
 * database and /proc. The file readers share ReadFirstLine and Trim and answer a failure with an
 * empty string, while the user name and executable path throw. MachineIdUuid does not return what
 * it reads but a keyed hash of it, formatted by FormatUuid.
 */
#include "common/utils/linux/SystemFacts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

namespace tqagent {
namespace linuxsys {

namespace {
// Application key of the machine-id hash: a fixed value, so that one machine keeps one UUID.
const unsigned char kMachineIdKey[] = {0x7b, 0x31, 0xc4, 0x5e, 0x92, 0x0a, 0x4f, 0xd8,
                                       0xa6, 0x13, 0x5c, 0xe2, 0x8f, 0x47, 0x06, 0xb9};

// Text made only of white space gives an empty string, as the two ends meet.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  return Trim(line);
}

// Reads exactly 16 bytes and prints them in order, setting no UUID version or variant bits. The 36
// characters and the terminator fit the buffer.
std::string FormatUuid(const unsigned char* bytes) {
  char out[40];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}
}  // namespace

std::string ReadOsPrettyName(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 12 characters long, and the first line that has it decides.
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    std::string value = Trim(line.substr(12));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash is dropped and the character after it taken literally, so "A \"B\"" reads as
        // A "B". One directly before the closing quote has nothing to escape and is kept.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      // Blanks inside the quotes are as unwanted as those around them.
      value = Trim(unquoted);
    }
    return value;
  }
  return std::string();
}

std::string UnameRelease() {
  struct utsname u {};
  return uname(&u) == 0 ? u.release : std::string();
}

std::string UnameMachine() {
  struct utsname u {};
  return uname(&u) == 0 ? u.machine : std::string();
}

std::string ReadProductUuid(const std::string& path) {
  std::string uuid = ReadFirstLine(path);
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return uuid;
}

std::string MachineIdUuid(const std::string& path) {
  // The trimmed text is hashed as it stands, not decoded from hex, so a change to the trimming or
  // to the key would give every machine a new UUID.
  const std::string id = ReadFirstLine(path);
  if (id.empty()) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 yields 32 bytes, of which the UUID uses the first 16.
  if (!HMAC(EVP_sha256(), kMachineIdKey, sizeof kMachineIdKey, reinterpret_cast<const unsigned char*>(id.data()),
            id.size(), digest, &size) ||
      size < 16) {
    return std::string();
  }
  return FormatUuid(digest);
}

std::string EffectiveUserName() {
  // sysconf may return -1 when there is no fixed limit, so the size is only a starting point: the
  // buffer doubles for as long as getpwuid_r reports ERANGE.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result)) == ERANGE) buf.resize(buf.size() * 2);
  // getpwuid_r returns its error number instead of relying on errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  // Success with a null result means that the user id has no entry, which is reported as ENOENT.
  if (!result) throw std::system_error(ENOENT, std::generic_category());
  // The name points into buf, so it is copied into the returned string before the buffer goes
  // away.
  return pw.pw_name;
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) throw std::system_error(errno, std::generic_category());
  // readlink writes no terminator, so the length has to come from its return value.
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace linuxsys
}  // namespace tqagent

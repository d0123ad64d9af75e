// Machine, system and process facts read from the Linux system.
#pragma once

#include <cstdint>
#include <string>

namespace tqagent {
namespace linuxsys {

// PRETTY_NAME of the os-release file; empty when it cannot be read.
std::string ReadOsPrettyName(const std::string& path = "/etc/os-release");
std::string UnameRelease();
std::string UnameMachine();

// The firmware's product UUID in upper case; empty when unreadable (it needs root).
std::string ReadProductUuid(const std::string& path = "/sys/class/dmi/id/product_uuid");
// A UUID derived from the machine id by a keyed hash, so the machine id itself never leaves
// the host; empty when the file cannot be read.
std::string MachineIdUuid(const std::string& path = "/etc/machine-id");

// User name of the effective user id; throws std::system_error.
std::string EffectiveUserName();
// Target of /proc/self/exe; throws std::system_error.
std::string ExecutablePath();

}  // namespace linuxsys
}  // namespace tqagent

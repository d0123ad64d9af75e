// Opens a folder in the desktop's file manager, the way Explorer is opened on the archive.
#pragma once

#include <string>

namespace tqagent {

// Runs `xdg-open <folder>` detached and without a shell, only when a display is set
// (DISPLAY or WAYLAND_DISPLAY). Returns false when nothing was started.
bool OpenFolderOnDesktop(const std::string& folder);

}  // namespace tqagent

#pragma once

#include <string>

// Probes of the installation and the desktop the program runs in. Each runs its helper programs
// directly (no shell) and waits for them; a program that cannot run counts as a negative answer.
namespace varnhold::utils {

/** "APPIMAGE" when the program runs from an AppImage (`APPIMAGE` set), else "Application". */
std::string portal_type();

/** Whether the desktop's default web browser is a Snap package; checked only in an AppImage. */
bool is_snap_default_browser();

}  // namespace varnhold::utils

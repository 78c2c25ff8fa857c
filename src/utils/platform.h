#pragma once

#include <string>

// Probes of the installation and the desktop the program runs in. Each runs its helper programs
// directly (no shell) and waits for them; a program that cannot run counts as a negative answer.
namespace varnhold::utils {

/** "APPIMAGE" when the program runs from an AppImage (`APPIMAGE` set), else "Application". */
std::string portal_type();

/** The application's executable as other programs should start it: `APPIMAGE` when set, else the
 *  running executable's path (empty when neither can be determined). */
std::string executable_path();

/** Whether the desktop's default web browser is a Snap package; checked only in an AppImage. */
bool is_snap_default_browser();

}  // namespace varnhold::utils

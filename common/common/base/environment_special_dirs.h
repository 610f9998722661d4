// Special folders on the freedesktop.org (XDG) locations.
//
// Folder types of GetSpecialDir, and the platform ids (Windows CSIDL numbers) of GetCSidlDir:
//   type  id    folder                        here
//   0     0x02  user's Start-menu programs    <data home>/applications
//   1     0x17  all users' programs          <first data dir>/applications
//   2     0x10  user's desktop                XDG_DESKTOP_DIR (<home>/Desktop); also id 0x00
//   3     0x19  all users' desktop            none
//   4     0x0b  user's Start menu             <data home>/applications
//   5     0x16  all users' Start menu         <first data dir>/applications
//   6     0x07  user's Startup                <config home>/autostart
//   7     0x18  all users' Startup            <first config dir>/autostart
//   8     0x06  user's Favorites              none
//   9     0x1f  all users' Favorites          none
//   10    0x1a  application data              <data home>; also id 0x1c (local)
//   11    -     Quick Launch                  <application data>/Microsoft/Internet Explorer/
//                                             Quick Launch
//   12    0x24  the Windows folder            /usr (the system's own programs and data)
// Further ids: 0x05 documents, 0x0d music, 0x0e videos, 0x27 pictures, 0x15 templates (the XDG
// user directories), 0x28 the home, 0x23 common application data (/var/lib), 0x26 programs
// (/opt). The data home is $XDG_DATA_HOME (~/.local/share), the config home $XDG_CONFIG_HOME
// (~/.config), the first data dir and config dir the first entries of $XDG_DATA_DIRS
// (/usr/local/share) and $XDG_CONFIG_DIRS (/etc/xdg). Folders are not created.
#pragma once

#include <string>

namespace base_env {

// The folder for a platform id without caching, trailing '/' removed; empty for none.
std::wstring SpecialFolderPath(int csidl);
// The platform id behind a folder type of GetSpecialDir; -1 for none (types 11 and others).
int CsidlOfFolderType(int type);

}  // namespace base_env

// The application icon: "gamecontroller.png" shipped beside the client, or a drawn fallback.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

namespace zdesk {

// Existing "gamecontroller.png" files: the program's directory, then the current directory; each directory once.
QStringList _icon_candidates();
// The first candidate that loads as a non-empty icon, else a 48x48 #4c8eff square with a #10152b disc.
QIcon create_app_icon();
QIcon drawn_app_icon();

// What the tray icon tells at a glance: a dot over the application icon, grey when off, amber while connecting,
// green when accelerated, orange when connected without the tunnel.
enum class TrayLook { off, connecting, accelerated, direct };
QIcon tray_icon(const QIcon& base, TrayLook look);

}  // namespace zdesk

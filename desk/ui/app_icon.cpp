/*
 * Finds the application icon on disk, or draws one, and paints the tray variants from it.
 * Candidates are tried in order until one decodes, and the drawn icon needs no file, so both the
 * window and the tray get a picture even when nothing was shipped.
 */
#include "app_icon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

namespace zdesk {

QStringList _icon_candidates() {
  QStringList dirs;
  // Compares absolute paths, so a program started from its own directory lists it once. The empty
  // check matters because QDir("") means the current directory.
  auto add_dir = [&dirs](const QString& d) {
    const QString abs = QDir(d).absolutePath();
    if (!d.isEmpty() && !dirs.contains(abs)) dirs << abs;
  };
  add_dir(QCoreApplication::applicationDirPath());
  // Installed, the icon sits in the data directory (share/zintrail, or the bundle's Resources).
  if (const QString rel = QStringLiteral(ZT_CLIENT_DATA_REL); !rel.isEmpty())
    add_dir(QDir(QCoreApplication::applicationDirPath()).filePath(rel));
  add_dir(QDir::currentPath());
  QStringList files;
  for (const QString& d : dirs) {
    const QString f = QDir(d).filePath("gamecontroller.png");
    if (QFileInfo(f).isFile()) files << f;
  }
  return files;
}

QIcon drawn_app_icon() {
  QPixmap pm(48, 48);
  pm.fill(QColor("#4c8eff"));
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#10152b"));
  p.drawEllipse(12, 12, 24, 24);
  p.end();
  return QIcon(pm);
}

QIcon create_app_icon() {
  for (const QString& f : _icon_candidates()) {
    QPixmap pm;
    if (pm.load(f) && !pm.isNull()) return QIcon(pm);
  }
  return drawn_app_icon();
}

QIcon tray_icon(const QIcon& base, TrayLook look) {
  const char* colour = "#8a94a6";
  if (look == TrayLook::connecting) colour = "#ffb020";
  if (look == TrayLook::accelerated) colour = "#25d680";
  if (look == TrayLook::direct) colour = "#ff8c1a";
  QPixmap pm = base.pixmap(64, 64);
  // An icon without a picture gives a null pixmap, which could be neither scaled nor painted on.
  if (pm.isNull()) pm = drawn_app_icon().pixmap(64, 64);
  pm = pm.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor("#0b0e14"), 4));
  p.setBrush(QColor(colour));
  // The dot spans 36 to 62, and half of the 4-wide outline takes it to 64, just inside the edge.
  p.drawEllipse(36, 36, 26, 26);
  p.end();
  return QIcon(pm);
}

}  // namespace zdesk

/*
 * Finds the application icon by trying each existing candidate file in turn and draws a simple one
 * when none loads, so the caller gets a usable icon even without the image file.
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
  auto add_dir = [&dirs](const QString& d) {
    // Directories are compared as absolute paths, so two spellings of one place are searched once.
    // An empty name is skipped because QDir would take it as the current directory.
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
  // Painting has to end before the pixmap is handed to the icon.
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

}  // namespace zdesk

/*
 * Loads icons from Qt's resources: "/gear48.png" is read as ":/gear48.png".
 */
#include "app/ui/Icons.h"

#include <QPixmap>

namespace brelvox {

QIcon getIcon(const char* resourcePath) {
  QPixmap pixmap(QString(":") + resourcePath);
  if (pixmap.isNull()) return {};
  return QIcon(pixmap);
}

}  // namespace brelvox

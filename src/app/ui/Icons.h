#pragma once

#include <QIcon>

namespace brelvox {

// A stored image as an icon at its own size; a null icon when the resource is missing or unreadable,
// so the item or button shows no icon and still works.
QIcon getIcon(const char* resourcePath);

}  // namespace brelvox

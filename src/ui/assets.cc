/*
 * Finds a compiled-in file by exact path, scanning the table in order.
 */
#include "ui/assets.h"

namespace tobrinel::ui {

const Asset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& a : Assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace tobrinel::ui

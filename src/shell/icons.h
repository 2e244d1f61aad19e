// The eight tray images, drawn at build time by icons/tray.mjs from the vector mark
// (icons/mark.svg): "icons/tray-light-<icon>.png" and "icons/tray-dark-<icon>.png" for the icons
// "online", "offline", "executing" and "attention", 64 x 64 RGBA PNGs.
#pragma once

#include <span>
#include <string_view>

namespace tobrinel::shell {

struct TrayImage {
  std::string_view name;  // "icons/tray-light-online.png", ...
  std::string_view png;
};

// Static storage, safe from any thread.
std::span<const TrayImage> TrayImages();

// The PNG of an image by its name; empty when there is none.
std::string_view FindTrayImage(std::string_view name);

}  // namespace tobrinel::shell

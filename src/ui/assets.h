// The web UI's files, built from frontend/ and compiled into the agent (web_assets.cc is
// generated at build time by frontend/embed.mjs), so the agent needs no file beside its
// executable to show its window.
#pragma once

#include <span>
#include <string_view>

namespace tobrinel::ui {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js", ...
  std::string_view type;  // the Content-Type it is served with
  std::string_view body;
};

// Every embedded file; static storage, safe from any thread.
std::span<const Asset> Assets();

// The file served for a request path: "/" is the index page; nullptr when there is none.
const Asset* FindAsset(std::string_view path);

}  // namespace tobrinel::ui

/*
 * Decides whether a window may be used and whether a program may be started, from the allow-list
 * and rules passed in on each call. Window checks go through Patterns::Match, which tries the
 * cheap name comparisons first and fetches a compiled title pattern from the shared cache only
 * when a rule needs one. Launch checks have no window to look at, so they rest on the process name
 * alone.
 */
#include "actuator/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "protocol/quote.h"

namespace tobrinel::actuator {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values other than EOF, which a signed char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

bool IsHostProcess(std::string_view process) {
  static constexpr std::array<std::string_view, 6> kHosts = {"applicationframehost.exe",
                                                             "rundll32.exe",
                                                             "explorer.exe",
                                                             "dllhost.exe",
                                                             "mmc.exe",
                                                             "javaw.exe"};
  // The input is lowered once, so entries in kHosts must be written in lowercase to match.
  const std::string p = Lower(process);
  return std::find(kHosts.begin(), kHosts.end(), p) != kHosts.end();
}

bool IsCoreWindowClass(std::string_view class_name) {
  return class_name == "Windows.UI.Core.CoreWindow";
}

bool IsShellWindowClass(std::string_view class_name) {
  return class_name == "Shell_TrayWnd" || class_name == "Shell_SecondaryTrayWnd" ||
         class_name == "Progman" || class_name == "WorkerW";
}

Patterns::Patterns() = default;
Patterns::~Patterns() = default;

const re2::RE2* Patterns::Get(const std::string& pattern) {
  // The lock stays held while compiling, so two threads asking for the same new pattern cannot
  // both compile it.
  std::lock_guard<std::mutex> l(mu_);
  auto it = cache_.find(pattern);
  if (it == cache_.end()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    ++compiled_;
    // A broken pattern is stored as a null entry, so later calls find it and return null without
    // compiling again.
    if (!re->ok()) re.reset();
    it = cache_.emplace(pattern, std::move(re)).first;
  }
  // Entries are never erased, and the RE2 object lives on the heap, so the pointer outlasts the
  // lock and later insertions.
  return it->second.get();
}

std::size_t Patterns::Compiled() {
  std::lock_guard<std::mutex> l(mu_);
  return compiled_;
}

std::pair<bool, std::vector<std::string>> Patterns::Match(const std::vector<std::string>& allowlist,
                                                          const std::vector<AppRule>& rules,
                                                          const platform::Window& w) {
  std::vector<std::string> notes;
  for (const auto& a : allowlist) {
    if (EqualFold(a, w.process)) return {true, notes};
  }
  for (std::size_t j = 0; j < rules.size(); ++j) {
    const AppRule& r = rules[j];
    // The filled fields of one rule must all match, while separate rules are alternatives. For
    // example, {"editor.exe", "", "Draft"} needs both that process and that title.
    if (!r.process.empty() && !EqualFold(r.process, w.process)) continue;
    if (!r.class_name.empty() && !EqualFold(r.class_name, w.class_name)) continue;
    if (r.title_pattern.empty()) return {true, notes};
    const re2::RE2* re = Get(r.title_pattern);
    if (!re) {
      // The index is zero-based, so a broken second rule is reported as app_rules[1]. Later rules
      // are still tried.
      notes.push_back("app_rules[" + std::to_string(j) + "] ignored: invalid title_pattern " +
                      protocol::Quote(r.title_pattern));
      continue;
    }
    // The pattern may match anywhere in the title: "Draft" accepts "My Draft 2" unless the pattern
    // has anchors.
    if (RE2::PartialMatch(w.title, *re)) return {true, notes};
  }
  return {false, notes};
}

std::pair<std::string, std::string> RefuseLaunch(const std::string& process,
                                                 const std::vector<std::string>& allowlist,
                                                 const std::vector<AppRule>& rules) {
  // Must come before the allow-list check, so that listing a host process does not make it
  // startable.
  if (IsHostProcess(process)) {
    return {"target_not_allowed",
            process + " hosts other programs and is never started; open the program itself"};
  }
  for (const auto& a : allowlist) {
    if (EqualFold(a, process)) return {};
  }
  for (const auto& r : rules) {
    // A rule without a process names no program, so it cannot permit a start, even though it may
    // allow existing windows.
    if (!r.process.empty() && EqualFold(r.process, process)) return {};
  }
  return {"target_not_allowed", process + " is not on the app allowlist and can't be started"};
}

}  // namespace tobrinel::actuator

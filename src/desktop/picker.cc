// The user's choice of programs and folders: the copy of the device setup in the state, loaded
// once from the server and saved back in the background after every change; the program list
// built from the catalogue; the remembered running programs; and what the actuator asks about
// chosen programs.
#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "desktop/controller.h"

namespace tobrinel::desktop {
namespace {

// Keeps the chosen programs and folders in the state and matches them with the programs found on
// this PC. The user's edits are refused until loadSetup has set loaded_; after that an edit
// changes the state through setSetup and calls saveSetup, which leaves the upload to one
// background task. programList reads the catalogue, adds remembered programs and caches the result
// together with raw_ and targets_. Picks and LearnWindow then use those caches to find the path
// and root of a chosen program.
constexpr std::uint64_t kRememberedMax = 16 << 20;
constexpr const char* kRememberedFile = "programs.json";
constexpr const char* kFolderTitle = "Ordner für Tobrinel auswählen";

bool IEqual(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The catalogue entry of a chosen program: by id when it has one, else the first with its exe.
const platform::Program* RawFor(const std::map<std::string, platform::Program>& raw,
                                const SetupProgram& sp) {
  // An id missing from the catalogue gives null with no second try by exe, so another program that
  // shares the exe name is not taken for it.
  if (!sp.id.empty()) {
    auto it = raw.find(sp.id);
    return it == raw.end() ? nullptr : &it->second;
  }
  // The map is ordered by id, so among entries with the same exe the smallest id wins.
  for (const auto& [id, p] : raw) {
    if (IEqual(p.exe, sp.exe)) return &p;
  }
  return nullptr;
}

// Normal form of a folder the dialog returned: "." and ".." resolved, no trailing separator
// except on a root.
std::string CleanFolder(const std::string& path) {
  std::string out = FromPath(ToPath(path).lexically_normal());
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // On Windows "C:\Data\x\.." normalises to "C:\Data\" and loses its last separator here, while
  // "C:\" must keep it, since "C:" alone means the current folder of that drive.
  while (out.size() > 1 && is_sep(out.back())) {
    if (out.size() == 3 && out[1] == ':') break;  // "C:\"
    if (out.size() == 2 && is_sep(out[0])) break;  // "\\" of a share being typed
    out.pop_back();
  }
  return out;
}

}  // namespace

// Takes pmu_ itself, so the caller must not hold it.
bool Controller::setupEditable() {
  std::lock_guard lock(pmu_);
  return loaded_;
}

// The change runs under mu_ and must not take that lock again or call back into the controller.
// With no setup yet it gets an empty one, which lets "load_failed" show before a load has worked.
// Projection follows once the lock is released.
void Controller::setSetup(const std::function<void(desktop::Setup&)>& change) {
  {
    std::lock_guard lock(mu_);
    // A fresh copy each time: a state copy handed out earlier never sees the change.
    desktop::Setup s = state_.setup.value_or(desktop::Setup{});
    change(s);
    state_.setup = std::move(s);
  }
  changed();
}

Error Controller::loadSetup(const Context& ctx) {
  // A failed load leaves loaded_ false, so the next call asks the server again; after a success
  // this returns at once.
  if (setupEditable()) return Error();
  auto e = engineRef();
  Result<api::DeviceSetup> got = e ? e->Setup(ctx) : Fail(ErrEngineNotStarted());
  if (!got) {
    o_.log.Warn("reading the program/folder selection failed", {{"err", got.error()}});
    setSetup([](desktop::Setup& s) { s.error = "load_failed"; });
    return got.error();
  }
  setSetup([&got](desktop::Setup& s) {
    s.programs.clear();
    for (const auto& p : got->programs) {
      // A missing id becomes "", which the matching code reads as "compare by exe".
      s.programs.push_back(SetupProgram{p.exe, p.name, p.id.value_or(""),
                                        p.window_processes.value_or(std::vector<std::string>{})});
    }
    s.folders = got->folders;
    s.error.clear();
  });
  // Editable only once the server's copy is in place, so no change is made to a setup that the
  // load then overwrites.
  std::lock_guard lock(pmu_);
  loaded_ = true;
  return Error();
}

void Controller::saveSetup() {
  std::thread finished;
  {
    std::lock_guard lock(pmu_);
    // Changes made during an upload are gathered: three of them set the same flag and cost one
    // further upload, which carries all three.
    dirty_ = true;
    if (saving_) return;
    saving_ = true;
    finished = std::move(save_task_);
  }
  // The previous save task has left its loop (saving_ was false), so joining it is quick; it is
  // joined before the next one starts so their "saving" updates cannot cross.
  if (finished.joinable()) finished.join();
  // The new task needs pmu_ for its first step, so it cannot clear saving_ before save_task_ holds
  // its handle. The old handle had to be moved out and joined first, because assigning over a
  // joinable std::thread terminates the process.
  std::lock_guard lock(pmu_);
  save_task_ = std::thread([this] { saveLoop(); });
}

void Controller::saveLoop() {
  for (;;) {
    {
      std::lock_guard lock(pmu_);
      // Testing dirty_ and clearing saving_ under one lock loses no change: a concurrent saveSetup
      // either sets dirty_ in time for this test or finds saving_ false and starts a new task.
      if (!dirty_) {
        saving_ = false;
        break;
      }
      // Cleared before the state is copied, so a change that arrives after the copy sets it again
      // and gets another turn.
      dirty_ = false;
    }
    api::DeviceSetup body;
    {
      // The body is a copy, so mu_ is free during the upload. Empty ids and empty process lists
      // are left unset in it.
      std::lock_guard lock(mu_);
      if (state_.setup) {
        body.folders = state_.setup->folders;
        for (const auto& p : state_.setup->programs) {
          api::SetupProgram sp;
          sp.exe = p.exe;
          sp.name = p.name;
          if (!p.id.empty()) sp.id = p.id;
          if (!p.window_processes.empty()) sp.window_processes = p.window_processes;
          body.programs.push_back(std::move(sp));
        }
      }
    }
    setSetup([](desktop::Setup& s) { s.saving = true; });
    Error err;
    if (auto e = engineRef()) {
      // Derived from root_, so the destructor's cancel also reaches a running upload, which
      // otherwise has 15 s.
      auto [c, cancel] = WithTimeout(root_, *clock_, kSaveLimit);
      err = e->PutSetup(c, body);
      cancel();
    } else {
      err = ErrEngineNotStarted();
    }
    // A failed upload is not repeated by itself: the choice stays in the state and goes out with
    // the next save.
    if (err) {
      o_.log.Warn("saving the program/folder selection failed", {{"err", err}});
      setSetup([](desktop::Setup& s) { s.error = "save_failed"; });
    } else {
      o_.log.Info("program/folder selection saved",
                  {{"programs", body.programs.size()}, {"folders", body.folders.size()}});
      setSetup([](desktop::Setup& s) {
        // Clears just the error that saving sets; "load_failed" is left to loadSetup.
        if (s.error == "save_failed") s.error.clear();
      });
    }
  }
  setSetup([](desktop::Setup& s) { s.saving = false; });
}

void Controller::loadPicksInBackground() {
  std::lock_guard lock(pmu_);
  if (bg_started_) return;
  // Set before the catalogue is checked, so this gets one attempt; without a catalogue neither the
  // setup nor the list is loaded here.
  bg_started_ = true;
  if (!o_.programs) return;
  bg_task_ = std::thread([this] {
    // One limit covers both loads: if the setup takes 20 s, the list has 10 s left.
    auto [c, cancel] = WithTimeout(root_, *clock_, kBackgroundLoadLimit);
    (void)loadSetup(c);
    if (auto list = programList(c); !list) {
      o_.log.Warn("reading the program list failed", {{"err", list.error()}});
    }
    cancel();
  });
}

// ---- remembered programs ----

std::vector<RememberedProgram> Controller::loadRemembered() {
  if (o_.data_dir.empty()) return {};
  auto text = ReadFileCapped(JoinPath(o_.data_dir, kRememberedFile), kRememberedMax);
  if (!text) {
    // No file yet is the normal state before a first program is remembered, so it is not logged.
    // Other failures are, and they too give an empty list.
    if (!Is(text.error(), ErrNotExist())) {
      o_.log.Warn("reading the remembered programs failed", {{"err", text.error()}});
    }
    return {};
  }
  auto list = ParseRemembered(*text);
  if (!list) {
    o_.log.Warn("remembered programs unreadable; ignored", {{"err", list.error()}});
    return {};
  }
  return std::move(*list);
}

void Controller::saveRemembered(const std::vector<RememberedProgram>& list) {
  Error err = o_.data_dir.empty()
                  ? Error("no data folder")
                  : WriteFileAtomic(JoinPath(o_.data_dir, kRememberedFile), EncodeRemembered(list));
  if (err) o_.log.Warn("saving the remembered programs failed", {{"err", err}});
}

void Controller::remember(const std::string& id, bool keep, const platform::Program& p) {
  // Held from reading to writing, so two callers cannot each write back a list that lacks the
  // other's change.
  std::lock_guard lock(remembered_mu_);
  auto list = loadRemembered();
  // The old entry goes in either case, so choosing a program again refreshes its data instead of
  // adding a duplicate.
  std::erase_if(list, [&id](const RememberedProgram& r) { return r.id == id; });
  if (keep) {
    list.push_back(RememberedProgram{id, p.name, p.exe, p.path, p.root, p.icon});
    o_.log.Info("program remembered for launching", {{"program", p.name}, {"exe", p.exe}});
  }
  saveRemembered(list);
}

std::vector<platform::Program> Controller::withRemembered(
    std::vector<platform::Program> catalogue, const std::optional<std::set<std::string>>& ids) {
  std::lock_guard lock(remembered_mu_);
  auto list = loadRemembered();
  if (list.empty()) return catalogue;
  // Absent ids mean the selection is not loaded, and nothing is pruned. An empty set means nothing
  // is chosen by id, and every remembered program is dropped from the file.
  if (ids) {
    const auto before = list.size();
    std::erase_if(list, [&ids](const RememberedProgram& r) { return ids->count(r.id) == 0; });
    if (list.size() != before) saveRemembered(list);
  }
  std::set<std::string> known_ids, known_exes;
  for (const auto& p : catalogue) {
    known_ids.insert(ProgramID(p));
    known_exes.insert("exe:" + Lower(p.exe));
  }
  for (const auto& r : list) {
    // The catalogue's own entry wins, by id or by exe in any case: a remembered "App.exe" is
    // skipped when "app.EXE" is listed.
    if (known_ids.count(r.id) != 0 || known_exes.count("exe:" + Lower(r.exe)) != 0) continue;
    platform::Program p;
    p.name = r.name;
    p.exe = r.exe;
    p.path = r.path;
    p.root = r.root;
    p.icon = r.icon;
    // Keeps SetProgram sending this entry through remember, so deselecting it also removes it from
    // the file.
    p.running = true;
    catalogue.push_back(std::move(p));
  }
  return catalogue;
}

// ---- the program list ----

Result<std::vector<ProgramChoice>> Controller::programList(const Context& ctx) {
  {
    std::lock_guard lock(pmu_);
    // A list 119 s old is served from the cache, one of 120 s is read again. The cached copy
    // carries no selection marks; Programs adds them to its own copy.
    if (listed_at_ && clock_->Now() - *listed_at_ < kListFresh) return list_;
  }
  if (!o_.programs) return Fail(platform::ErrUnsupported());
  auto catalogue = o_.programs->List(ctx);
  if (!catalogue) return Fail(catalogue.error());
  std::optional<std::set<std::string>> ids;
  if (setupEditable()) {
    std::lock_guard lock(mu_);
    ids.emplace();
    if (state_.setup) {
      for (const auto& p : state_.setup->programs) {
        if (!p.id.empty()) ids->insert(p.id);
      }
    }
  }
  auto all = withRemembered(std::move(*catalogue), ids);
  // Taken before FilterPrograms, so LearnWindow also knows the programs that the shown list leaves
  // out.
  std::set<std::string> targets;
  for (const auto& p : all) targets.insert(Lower(p.exe));
  std::vector<ProgramChoice> list;
  std::map<std::string, platform::Program> raw;
  for (auto& p : FilterPrograms(all)) {
    ProgramChoice c;
    c.id = ProgramID(p);
    c.name = p.name;
    c.exe = p.exe;
    if (!p.icon.empty()) c.icon = PNGDataURL(p.icon);
    list.push_back(std::move(c));
    // The id is read back from the list because c has been moved from; p is moved last, once its
    // fields and icon have been used.
    raw[list.back().id] = std::move(p);
  }
  // All four are replaced under one lock, so list_, raw_ and targets_ come from the same reading.
  std::lock_guard lock(pmu_);
  list_ = list;
  listed_at_ = clock_->Now();
  raw_ = std::move(raw);
  targets_ = std::move(targets);
  return list;
}

Result<std::vector<ProgramChoice>> Controller::Programs(const Context& ctx) {
  // A failed load shows as "load_failed" in the state; the list is still worth showing.
  (void)loadSetup(ctx);
  auto list = programList(ctx);
  if (!list) return list;
  std::vector<SetupProgram> chosen;
  {
    std::lock_guard lock(mu_);
    if (state_.setup) chosen = state_.setup->programs;
  }
  // Marked afresh on each call from the current state, so a cached list still shows the latest
  // choice.
  for (auto& c : *list) {
    c.selected = std::any_of(chosen.begin(), chosen.end(), [&c](const SetupProgram& sp) {
      return !sp.id.empty() ? sp.id == c.id : IEqual(sp.exe, c.exe);
    });
  }
  return list;
}

Error Controller::SetProgram(const Context& ctx, const std::string& key, bool selected) {
  auto list = programList(ctx);
  if (!list) return list.error();
  // An id match anywhere in the list comes before an exe match, so an exe name picks the first
  // entry with it only when no id equals the key.
  auto it = std::find_if(list->begin(), list->end(), [&key](const auto& c) { return c.id == key; });
  if (it == list->end()) {
    it = std::find_if(list->begin(), list->end(),
                      [&key](const auto& c) { return IEqual(c.exe, key); });
  }
  if (it == list->end()) return ErrProgramNotInList();
  const ProgramChoice choice = *it;
  if (!setupEditable()) return ErrSelectionNotLoaded();
  std::optional<platform::Program> entry;
  {
    std::lock_guard lock(pmu_);
    if (auto r = raw_.find(choice.id); r != raw_.end()) entry = r->second;
  }
  // A running program is also noted on this PC, so withRemembered can still offer it when the
  // catalogue no longer lists it.
  if (entry && entry->running) remember(choice.id, selected, *entry);
  setSetup([&choice, selected](desktop::Setup& s) {
    std::vector<std::string> learned;
    std::vector<SetupProgram> kept;
    for (auto& p : s.programs) {
      const bool match = !p.id.empty() ? p.id == choice.id : IEqual(p.exe, choice.exe);
      if (match) {
        // Reselecting keeps the learned window processes and moves the entry to the end: with A
        // and B chosen, choosing A again gives B, A. Deselecting drops them with the entry.
        learned = std::move(p.window_processes);
      } else {
        kept.push_back(std::move(p));
      }
    }
    s.programs = std::move(kept);
    if (selected) s.programs.push_back(SetupProgram{choice.exe, choice.name, choice.id, learned});
  });
  saveSetup();
  return Error();
}

// ---- folders ----

Error Controller::PickFolder() {
  if (!o_.shell) return platform::ErrUnsupported();
  if (!setupEditable()) return ErrSelectionNotLoaded();
  auto picked = o_.shell->PickFolder(kFolderTitle);
  if (!picked) return picked.error();
  // An empty path counts as no choice: success, with nothing changed or saved.
  if (picked->empty()) return Error();
  if (!AbsPath(*picked) && !ToPath(*picked).is_absolute()) return ErrRelativeFolder();
  const std::string folder = CleanFolder(*picked);
  std::string chosen = folder;
  setSetup([&chosen](desktop::Setup& s) {
    for (const auto& f : s.folders) {
      if (IEqual(f, chosen)) {
        chosen = f;  // already there in another spelling: that entry is the folder
        return;
      }
    }
    s.folders.push_back(chosen);
  });
  saveSetup();
  // The user chose this folder on this PC, also when the setup listed it already.
  if (o_.on_folder_choice) o_.on_folder_choice(chosen, true);
  return Error();
}

void Controller::RemoveFolder(const std::string& path) {
  if (!setupEditable()) return;
  bool removed = false;
  setSetup([&path, &removed](desktop::Setup& s) {
    // Exact comparison, unlike PickFolder's: the caller must pass the path as the setup lists it,
    // and for an unknown one the callback is not run.
    removed = std::erase(s.folders, path) > 0;
  });
  saveSetup();
  if (removed && o_.on_folder_choice) o_.on_folder_choice(path, false);
}

// ---- for the actuator ----

std::vector<Pick> Controller::Picks() {
  std::vector<SetupProgram> chosen;
  {
    std::lock_guard lock(mu_);
    if (state_.setup) chosen = state_.setup->programs;
  }
  std::vector<Pick> out;
  std::lock_guard lock(pmu_);
  for (const auto& sp : chosen) {
    Pick p{sp.id, sp.exe, sp.name, "", "", "", sp.window_processes};
    // Without a catalogue entry the pick is still returned, with path, arguments and work_dir
    // empty.
    if (const auto* entry = RawFor(raw_, sp)) {
      p.path = entry->path;
      p.arguments = entry->arguments;
      p.work_dir = entry->work_dir;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Returns true when the process is counted among a chosen program's windows, newly or already.
// With root "C:\App", a window of "C:\App\bin\view.exe" adds "view.exe" to that program, unless
// the catalogue has a program with that exe. The program's own exe gives false, as there is
// nothing to learn.
bool Controller::LearnWindow(const platform::Window& w) {
  const std::string process = Lower(w.process);
  if (process.empty() || w.path.empty() || IsHostProcess(process) || IsConsoleProcess(process))
    return false;
  std::vector<SetupProgram> chosen;
  {
    std::lock_guard lock(mu_);
    if (state_.setup) chosen = state_.setup->programs;
  }
  std::optional<SetupProgram> owner;
  bool own_program = false;
  {
    std::lock_guard lock(pmu_);
    for (const auto& sp : chosen) {
      const auto* entry = RawFor(raw_, sp);
      if (entry != nullptr && UnderDir(w.path, entry->root)) {
        // Copied, because the locks are released before it is used; the first chosen program whose
        // root contains the path wins.
        owner = sp;
        break;
      }
    }
    own_program = targets_.count(process) != 0;
  }
  if (!owner || IEqual(process, owner->exe)) return false;
  if (own_program) {
    o_.log.Info("window process not learned: it is a program of its own",
                {{"process", process}, {"program", owner->name}});
    return false;
  }
  const auto& known = owner->window_processes;
  if (std::any_of(known.begin(), known.end(), [&process](const auto& p) {
        return IEqual(p, process);
      })) {
    return true;
  }
  if (known.size() >= kMaxWindowProcesses) return false;
  bool learned = false;
  setSetup([&](desktop::Setup& s) {
    for (auto& p : s.programs) {
      // Looked up again by exe and id, since the selection may have changed while no lock was
      // held; if the program is gone, nothing is learned.
      if (p.exe != owner->exe || p.id != owner->id) continue;
      // Checked again here: another window may have been learned meanwhile.
      if (p.window_processes.size() < kMaxWindowProcesses) {
        p.window_processes.push_back(process);
        learned = true;
      }
      break;
    }
  });
  // Leaves before saveSetup, so an unchanged setup is not uploaded.
  if (!learned) return false;
  o_.log.Info("learned window process",
              {{"program", owner->name}, {"exe", owner->exe}, {"process", process}});
  saveSetup();
  return true;
}

}  // namespace tobrinel::desktop

// The controller with the real engine against the devserver: the device pairs, the user's setup
// set through the admin API reaches the state the shell shows, and a program chosen through the
// controller is read back from the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop/controller.h"
#include "desktop/fakes.h"
#include "devserver/fixture.h"
#include "testing/platform_fakes.h"
#include "testing/testing.h"

namespace tobrinel::desktop {
namespace {

using devserver::testing::Json;
using testing::FakePrograms;
using testing::FakeShell;
using tobrinel::testing::FakePlatform;
using tobrinel::testing::TempDir;
using tobrinel::testing::WaitFor;

// Only the platform, the shell and the program catalogue are fakes. The engine talks real HTTP to
// the devserver, so the test waits on conditions in real time instead of moving a clock.
class SetupE2E : public devserver::testing::DevserverTest {
 protected:
  void SetUp() override { StartAutoClaimingServer(); }
  // The engine's callbacks hold a plain pointer to the controller. Its thread is therefore ended
  // and the engine closed before the controller is destroyed. The checks for a joinable thread and
  // an engine keep this working when the test fails before either exists.
  void TearDown() override {
    cancel_();
    if (engine_task_.joinable()) engine_task_.join();
    if (parts_.engine) {
      EXPECT_FALSE(parts_.engine->Close());
    }
    ctl_.reset();
  }

  // Gives the id only if the server knows exactly one device; none or several give an empty
  // string, which the test treats as a failure.
  std::string Device() {
    auto devices = Get("/admin/devices").json()["devices"];
    return devices.size() == 1 ? devices[0].value("device_id", "") : "";
  }

  TempDir dir_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<FakePrograms> catalogue_ = std::make_shared<FakePrograms>();
  std::unique_ptr<Controller> ctl_;
  Parts parts_;
  std::thread engine_task_;
  // Does nothing until the test stores a real cancel function, so TearDown can call it at any
  // point.
  CancelFunc cancel_ = [] {};
};

TEST_F(SetupE2E, SetupFromTheServerIsShownAndAChoiceIsSavedBack) {
  platform::Program notepad;
  notepad.name = "Editor";
  notepad.exe = "notepad.exe";
  platform::Program word;
  word.name = "Word";
  word.exe = "WINWORD.EXE";
  word.shortcut = "C:\\Start\\Word.lnk";
  catalogue_->programs = {notepad, word};

  Options o;
  o.shell = shell_;
  o.programs = catalogue_;
  o.version = "0.2.0-rc.2";
  o.data_dir = dir_.path();
  ctl_ = std::make_unique<Controller>(std::move(o));

  // The first read of the setup fails, so the one made after the admin call is the one shown.
  ASSERT_EQ(SetFaults(Json{{"errors",
                            {{{"operation", "GetDeviceSetup"}, {"status", 503}, {"count", 1000}}}}})
                .status,
            200);

  const std::string url = server_->URL() + "/";
  // Passed to StartEngine, which gets the engine from it. The callbacks tie the two together:
  // status and configuration go to the controller, and the heartbeat text comes from it.
  Factory build = [this, url]() -> Result<Parts> {
    engine::Options eo;
    eo.platform = platform_;
    eo.http = net::NewHttpClient();
    eo.server_url = url;
    eo.data_dir = dir_.path();
    eo.device = engine::Device{"pc-1", "anna", "linux", "0.2.0-rc.2", {"sync", "execute"}};
    Controller* c = ctl_.get();
    eo.on_status = [c](const engine::Status& s) { c->OnEngineStatus(s); };
    eo.on_config = [c] { c->OnConfig(); };
    eo.status = [c] { return c->HeartbeatStatus(); };
    eo.handle = [c](const Context& ctx, const protocol::Message& m, const engine::Reply& r) {
      c->Handle(ctx, m, r);
    };
    auto e = engine::Engine::New(std::move(eo));
    if (!e) return Fail(e.error());
    // The other two parts stay null, as this test neither runs a batch nor records.
    return Parts{std::shared_ptr<engine::Engine>(std::move(*e)), nullptr, nullptr};
  };
  auto [root, cancel] = WithCancel(Context());
  // Stored before the engine starts, so that TearDown can cancel the context even if starting
  // fails.
  cancel_ = cancel;
  auto started = ctl_->StartEngine(root, build, std::chrono::seconds(10));
  ASSERT_TRUE(started) << started.error();
  parts_ = *started;
  engine_task_ = std::thread([this, root = root] { (void)parts_.engine->Run(root); });

  ASSERT_TRUE(WaitFor([&] { return ctl_->GetState().engine.state == engine::kOnline; }));
  // Waiting for the error proves that a read has already failed before the setup is changed.
  ASSERT_TRUE(WaitFor([&] {
    auto s = ctl_->GetState().setup;
    return s && s->error == "load_failed";
  }));
  const std::string dev = Device();
  ASSERT_FALSE(dev.empty());
  auto put = Send("PUT", "/admin/devices/" + dev + "/setup",
                  Json{{"folders", {"C:\\Daten"}},
                       {"programs", {{{"exe", "notepad.exe"}, {"name", "Editor"}}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The fault is lifted only after the PUT. Any read that succeeds from then on finds the new
  // setup, never the empty one from before.
  ASSERT_EQ(Must(http_->Do("DELETE", "/admin/faults")).status, 200);

  auto list = ctl_->Programs(root);
  ASSERT_TRUE(list) << list.error();
  // Searches all states the shell was given, not just the latest, so a further emit cannot hide
  // the one looked for.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& st : shell_->States()) {
      if (st.contains("setup") && !st["setup"].contains("error") &&
          st["setup"]["folders"] == nlohmann::ordered_json{"C:\\Daten"} &&
          st["setup"]["programs"].size() == 1 &&
          st["setup"]["programs"][0]["exe"] == "notepad.exe") {
        return true;
      }
    }
    return false;
  }));

  // The name is given in lower case while the catalogue has "WINWORD.EXE". The match must ignore
  // case, and the catalogue's spelling is what gets saved, as the check of the stored exe shows.
  ASSERT_FALSE(ctl_->SetProgram(root, "winword.exe", true));
  ASSERT_TRUE(WaitFor([&] {
    auto got = Get("/admin/devices/" + dev + "/setup").json();
    return got["programs"].size() == 2;
  }));
  auto got = Get("/admin/devices/" + dev + "/setup").json();
  EXPECT_EQ(got["programs"][1]["exe"], "WINWORD.EXE");
  // The stored id must be the one computed from the catalogue entry.
  EXPECT_EQ(got["programs"][1]["id"], ProgramID(word));
  // Adding a program must not lose the folders set through the admin API.
  EXPECT_EQ(got["folders"], Json{"C:\\Daten"});
}

}  // namespace
}  // namespace tobrinel::desktop

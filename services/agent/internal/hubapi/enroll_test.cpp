/*
 * Tests token enrollment and browser login against a scripted local hub server, using an in-memory
 * credential store, a fake clock and a temporary file for printed output. Enroll is checked for
 * the body it sends, the node it saves, its log and each error text. LoginBrowser runs on its own
 * thread while the test advances the fake clock after each recorded sleep, so poll intervals,
 * deadlines and cancellation are checked without real waiting. A last test runs openBrowser
 * against shell-script openers put first on PATH.
 */
#include "services/agent/internal/hubapi/enroll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <mutex>
#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/http/test_server.h"
#include "packages/process/process_testing.h"
#include "services/agent/internal/platform/cred_store_testing.h"

namespace calvex::hubapi {
namespace {

using namespace std::chrono_literals;
using namespace calvex::http::testing;

using MemStore = platform::MemCredStore;

// Collects log lines so tests can find the enrolled message and show that the credential never
// appears. The mutex guards the text because LoginBrowser logs from its own thread while the test
// reads.
class Lines final : public telemetry::LogWriter {
 public:
  bool write(std::string_view line) override {
    std::lock_guard lk(mu);
    text.append(line);
    return true;
  }
  std::string all() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// A distinctive value, so a search of the log text can show it was never written.
constexpr const char* kCred = "nc_SECRET-credential-value";

// A scripted hub: answers per path, the bodies it received, in order.
struct FakeHub {
  std::mutex mu;
  // Each path's answers are taken from the front until only one remains, which then answers every
  // later request.
  std::map<std::string, std::vector<std::string>> script;  // raw answers, last one repeats
  std::vector<std::pair<std::string, std::string>> got;
  TestServer srv{[this](const bhttp::request<bhttp::string_body>& req, tcp::socket& s) {
    std::string answerText;
    {
      std::lock_guard lk(mu);
      std::string path(req.target());
      got.emplace_back(path, req.body());
      auto& q = script[path];
      if (q.empty()) {
        // A path with no script answers 404.
        answerText = answer(404, "no such path");
      } else {
        answerText = q.front();
        if (q.size() > 1) q.erase(q.begin());
      }
    }
    if (answerText == "DROP") return;  // closes without an answer
    writeRaw(s, answerText);
  }};
  void set(const std::string& path, std::vector<std::string> answers) {
    std::lock_guard lk(mu);
    script[path] = std::move(answers);
  }
  size_t count(const std::string& path) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& g : got) n += g.first == path;
    return n;
  }
};

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity starts with an empty node id and credential, so it is unenrolled until a flow
    // saves both.
    id = std::make_shared<identity::Identity>(store, std::string(64, 'k'), "", "");
    out = std::tmpfile();
    d.hubURL = "ws://" + hub.srv.url("").substr(7) + "/some/path?q=1";
    d.id = id;
    d.http = &client;
    d.log = telemetry::newLoggerTo("debug", {lines});
    d.agentVersion = "0.14.0";
    d.describe = [](const Context&) {
      HostDescription h;
      h.os.Platform = "linux";
      h.os.Arch = "amd64";
      return h;
    };
    d.out = out;
    // Records each address instead of starting a browser, so tests can check what would have been
    // opened.
    d.openBrowser = [this](const std::string& a) {
      opened.push_back(a);
      return ok();
    };
    d.clock = &clock;
  }
  void TearDown() override { std::fclose(out); }
  // Flushes and rewinds the temporary file to read back everything the flow has printed so far.
  std::string printed() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  // Interval and expiry are put in as raw numbers, so cases can send 0, small figures or
  // INT64_MAX.
  std::string codeAnswer(int64_t interval, int64_t expires, std::string_view complete = "http://hub/device?user_code=AB") {
    return answer(200, fmt::format(R"({{"device_code":"dc1","user_code":"ABCD-EFGH","verification_uri":"http://hub/device",)"
                                   R"("verification_uri_complete":"{}","interval_seconds":{},"expires_in_seconds":{}}})",
                                   complete, interval, expires));
  }
  // Runs LoginBrowser on a thread, advancing the fake clock by step whenever
  // the flow sleeps, until it returns.
  Status loginDriven(Duration step, const Context& ctx = Context()) {
    Status result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = LoginBrowser(ctx, d);
      done = true;
    });
    size_t seen = 0;
    // Each pass waits at most 50 ms for one more sleep. The short limit lets the loop see done
    // once LoginBrowser returns without sleeping again.
    while (!done) {
      auto [wctx, cancel] = withTimeout(Context(), 50ms, realClock());
      if (clock.waitForSleeps(wctx, seen + 1)) {
        ++seen;
        // Let the sleeper start waiting before time moves.
        clock.advance(step);
      }
    }
    t.join();
    return result;
  }

  FakeHub hub;
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<identity::Identity> id;
  http::Client client{http::Options::withTimeout(kEnrollRequestTimeout)};
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  FakeClock clock;
  std::vector<std::string> opened;
  std::FILE* out = nullptr;
  EnrollDeps d;
};

TEST_F(EnrollTest, TokenEnrollmentSavesTheNodeAndNeverShowsTheCredential) {
  hub.set("/control/v1/enroll", {answer(200, fmt::format(R"({{"node_id":"n-1","credential":"{}","heartbeat_ms":5}})", kCred))});
  ASSERT_TRUE(Enroll(Context(), d, "tok-1"));
  EXPECT_EQ(id->NodeID(), "n-1");
  EXPECT_EQ(id->Credential(), kCred);
  ASSERT_EQ(hub.got.size(), 1u);
  EXPECT_EQ(hub.got[0].first, "/control/v1/enroll");  // path replaced, query dropped
  EXPECT_NE(hub.got[0].second.find(R"("enrollment_token":"tok-1","public_key":")" + id->PublicKeyB64() +
                                   R"(","agent_version":"0.14.0","os":{)"),
            std::string::npos)
      << hub.got[0].second;
  EXPECT_NE(lines->all().find(R"("msg":"enrolled","node":"n-1")"), std::string::npos);
  // The credential was saved, yet no log line contains it.
  EXPECT_EQ(lines->all().find(kCred), std::string::npos);
}

TEST_F(EnrollTest, TokenEnrollmentFailures) {
  // Three whitespace characters then 600 x's, so the quoted excerpt both trims and truncates.
  std::string longPage = "  \n" + std::string(600, 'x');
  struct Case {
    const char* name;
    std::string answer;  // empty: hub unreachable
    std::string token;
    std::string want;  // prefix of the error
  } cases[] = {
      {"no token", "", "", "no enrollment token provided"},
      {"refused", answer(401, " invalid or already used enrollment token\n"), "t",
       "enroll rejected (401): invalid or already used enrollment token"},
      {"long page", answer(500, longPage), "t", "enroll rejected (500): " + std::string(509, 'x')},
      {"not json", answer(200, "<html>"), "t", "decode enroll response: "},
      {"no credential", answer(200, R"({"node_id":"n"})"), "t", "decode enroll response: "},
      {"unreachable", "DROP", "t", "enroll request: POST \"http://127.0.0.1:"},
  };
  // Each case rescripts the enroll path and checks the error prefix and that nothing was saved.
  for (auto& c : cases) {
    hub.set("/control/v1/enroll", {c.answer});
    auto st = Enroll(Context(), d, c.token);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    if (c.name == std::string("long page")) {
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
    EXPECT_FALSE(id->IsEnrolled()) << c.name;
  }
  // One request fewer than cases, because the empty-token case returns before posting.
  EXPECT_EQ(hub.count("/control/v1/enroll"), std::size(cases) - 1) << "an empty token sends nothing";

  // The fake store's save failure must surface wrapped as "save enrollment".
  store->failSaves = true;
  hub.set("/control/v1/enroll", {answer(200, fmt::format(R"({{"node_id":"n","credential":"{}"}})", kCred))});
  auto st = Enroll(Context(), d, "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "save enrollment: disk full");

  // An unsupported scheme fails in the URL conversion, wrapped as an enroll request error.
  d.hubURL = "ftp://h/x";
  EXPECT_EQ(Enroll(Context(), d, "t").error().message(), "enroll request: unsupported hub url scheme \"ftp\"");
}

TEST_F(EnrollTest, BrowserLoginPollsPastFailuresUntilApproved) {
  // Interval 2 with an empty complete address, so the plain verification address is used.
  hub.set("/control/v1/device/code", {codeAnswer(2, 600, "")});
  hub.set("/control/v1/device/token",
          {answer(200, R"({"status":"pending"})"), answer(500, "oops"), "DROP", answer(200, R"({"status":"slow_down"})"),
           answer(200, fmt::format(R"({{"status":"approved","node_id":"n-7","credential":"{}"}})", kCred))});
  // The five scripted answers are pending, a 500, a dropped connection, slow_down and approval.
  // Only the approval ends the flow, so the token path is asked five times.
  ASSERT_TRUE(loginDriven(2s));
  EXPECT_EQ(id->NodeID(), "n-7");
  EXPECT_EQ(hub.count("/control/v1/device/token"), 5u);
  // Empty verification_uri_complete: the plain address is shown and opened.
  EXPECT_EQ(printed(),
            "\nTo add this machine, open this URL and approve it:\n\n    http://hub/device\n\n"
            "Verification code: ABCD-EFGH\n\nWaiting for approval…\n");
  EXPECT_EQ(opened, std::vector<std::string>{"http://hub/device"});
  // Every wait is 2 s: failed polls and slow_down leave the interval unchanged.
  for (auto s : clock.sleeps()) EXPECT_EQ(s, Duration(2s));
  EXPECT_NE(lines->all().find(R"("msg":"enrolled via browser login","node":"n-7")"), std::string::npos);
  EXPECT_EQ(lines->all().find(kCred), std::string::npos);
}

TEST_F(EnrollTest, BrowserLoginEndings) {
  // interval 0 polls every 3 s; denial ends the flow.
  hub.set("/control/v1/device/code", {codeAnswer(0, 600)});
  hub.set("/control/v1/device/token", {answer(200, R"({"status":"pending"})"), answer(200, R"({"status":"denied"})")});
  auto denied = loginDriven(3s);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "browser login was denied or expired");
  // Two waits, one before the pending poll and one before the denial.
  ASSERT_EQ(clock.sleeps().size(), 2u);
  EXPECT_EQ(clock.sleeps()[0], Duration(3s));
  EXPECT_EQ(opened, std::vector<std::string>{"http://hub/device?user_code=AB"});

  // The deadline is fixed before the first poll: 5 s with 2 s steps gives
  // polls at 2 and 4 s and the end at 6 s.
  FakeClock fresh;
  d.clock = &fresh;
  hub.set("/control/v1/device/code", {codeAnswer(2, 5)});
  hub.set("/control/v1/device/token", {answer(200, R"({"status":"pending"})")});
  size_t before = hub.count("/control/v1/device/token");
  Status timedOut;
  std::thread t([&] { timedOut = LoginBrowser(Context(), d); });
  // Three waits: the first two are followed by polls at 2 and 4 s, and after the third the clock
  // reads 6 s, past the 5 s deadline.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fresh.waitForSleeps(Context(), i + 1));
    fresh.advance(2s);
  }
  t.join();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "browser login timed out — run `login` again");
  // Only two token polls were added by this timed-out login.
  EXPECT_EQ(hub.count("/control/v1/device/token") - before, 2u);

  // Huge figures are held to 5 min between polls and 1 h in all: polls at
  // 5, 10, ... 60 min, then the end.
  FakeClock far;
  d.clock = &far;
  hub.set("/control/v1/device/code", {codeAnswer(INT64_MAX, INT64_MAX)});
  before = hub.count("/control/v1/device/token");
  Status expired;
  std::thread e([&] { expired = LoginBrowser(Context(), d); });
  // Thirteen waits of 5 min against a 60 min deadline. At 60 min the clock is not past the
  // deadline, so the twelfth poll still goes out; the thirteenth wait reaches 65 min and ends the
  // flow.
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(far.waitForSleeps(Context(), i + 1));
    EXPECT_EQ(far.sleeps().back(), Duration(kMaxPollInterval));
    far.advance(kMaxPollInterval);
  }
  e.join();
  EXPECT_EQ(expired.error().message(), "browser login timed out — run `login` again");
  EXPECT_EQ(hub.count("/control/v1/device/token") - before, 12u);
  // The fresh clock is reused for the cancellation case; its sleep count already includes the
  // earlier three.
  d.clock = &fresh;

  // Cancellation while waiting returns the context's error.
  auto [ctx, cancel] = withCancel(Context());
  Status canceled;
  std::thread c([&, ctx = ctx] { canceled = LoginBrowser(ctx, d); });
  // Waiting for a fourth sleep on the fresh clock means this login has entered its first wait.
  ASSERT_TRUE(fresh.waitForSleeps(Context(), 4));
  cancel();
  c.join();
  ASSERT_FALSE(canceled);
  // The cancellation ends the wait, and the result is the context's canceled error.
  EXPECT_TRUE(is(canceled.error(), kErrCanceled));

  // A refused code request.
  hub.set("/control/v1/device/code", {answer(503, "busy\n")});
  // A refused code request shows postJSONRaw's error text wrapped as "start browser login", with
  // the trimmed body quoted.
  EXPECT_EQ(LoginBrowser(Context(), d).error().message(),
            "start browser login: /control/v1/device/code failed (503): busy");
  EXPECT_FALSE(id->IsEnrolled());
}

TEST(OpenBrowser, StartsTheOpenerFromThePathWithTheAddress) {
  TempDir tmp{"opener"};
  const std::string dir = tmp.str();
  std::string marker = dir + "/args";
  for (const char* name : {"xdg-open", "open"}) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    // Each script writes its arguments, each followed by '|', to a temporary file and renames it,
    // so the reader never sees a half-written marker.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|' \"$@\" > %s.tmp && mv %s.tmp %s\n", marker.c_str(), marker.c_str(),
                 marker.c_str());
    std::fclose(f);
    chmod(path.c_str(), 0755);
  }
  process::Environment env = process::testing::currentEnvironment();
  // The script directory is put first on PATH, so the scripts are found before any real opener.
  env.set("PATH", dir + ":" + env.get("PATH"));
  ASSERT_TRUE(openBrowser(env, "http://hub/device?user_code=A B"));
  std::string got;
  // Polls for up to about 5 s, since openBrowser returns without waiting for the opener to run.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    if (FILE* f = std::fopen(marker.c_str(), "r")) {
      char buf[256] = {0};
      got.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // An address containing a space arrives as one argument, not split by a shell.
  EXPECT_EQ(got, "http://hub/device?user_code=A B|");

  env.set("PATH", "/nonexistent");
  // With no opener on PATH the lookup fails and the start error is returned.
  EXPECT_FALSE(openBrowser(env, "http://x"));
}

}  // namespace
}  // namespace calvex::hubapi

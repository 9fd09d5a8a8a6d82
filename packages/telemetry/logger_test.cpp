/*
 * Tests the JSON logger end to end: exact line text, number formatting, level thresholds, what a
 * failing writer does to later writers, file logging beside stderr, and whole lines under
 * concurrent writes. MemWriter records each line and can report failure. StderrCapture points fd 2
 * at a temp file so stderr output can be read back. The exact-text tests stamp with the fixture's
 * FakeClock in the UTC zone, while the NewFileLogger tests use the real clock and check only the
 * rest of the line.
 */
#include "packages/telemetry/logger.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"

using namespace calvex;
using namespace calvex::telemetry;
using namespace std::chrono_literals;

namespace {

class MemWriter : public LogWriter {
 public:
  // With ok false, every write still records its line but reports failure, so the test can see
  // whether later writers are skipped.
  explicit MemWriter(bool ok = true) : ok_(ok) {}
  bool write(std::string_view line) override {
    lines.emplace_back(line);
    return ok_;
  }
  std::vector<std::string> lines;

 private:
  bool ok_;
};

// Lines are stamped in UTC so the expected text is fixed.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local-zone stamps then come out in UTC, which the expected "…Z" text depends on.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 1700000000 s plus 123456780 ns renders as 2023-11-14T22:13:20.12345678Z, with the trailing
  // zero of the fraction dropped.
  FakeClock clock{WallTime(std::chrono::seconds(1700000000) + 123456780ns)};
  std::shared_ptr<MemWriter> mem = std::make_shared<MemWriter>();
};

// Points fd 2 at a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    // mkstemp fills in the XXXXXX in place, so path_ is copied only after the call.
    char tmpl[] = "/tmp/calvex-stderr-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    // saved_ keeps the real stderr so restore() can put it back; dup2 then sends fd 2 into the
    // temp file.
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() { return readFile(path_).value_or(""); }
  // Setting saved_ to -1 makes a second call, such as the one in the destructor, do nothing.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

}  // namespace

TEST_F(LoggerTest, LineFormatAndKeyOrder) {
  Logger log = newLoggerTo("info", {mem}, clock);
  // request_id is bound before model, so it comes first in the line.
  Logger job = log.with({{"request_id", "r-1"}}).with({{"model", "qwen"}});
  job.info("job done", {{"backoff", 2s},
                        {"err", errorf("ws dial: {}", "refused")},
                        {"tokens", 42},
                        {"free", uint64_t{18446744073709551615u}},
                        {"ok", true},
                        {"ratio", 0.5},
                        {"at", WallTime(std::chrono::seconds(1700000001))},
                        {"text", std::string("a\"<b>\n\xff")},
                        {"ids", std::vector<std::string>{"a", "b\""}},
                        {"none", std::vector<std::string>{}}});
  ASSERT_EQ(mem->lines.size(), 1u);
  EXPECT_EQ(mem->lines[0],
            "{\"time\":\"2023-11-14T22:13:20.12345678Z\",\"level\":\"INFO\",\"msg\":\"job done\","
            "\"request_id\":\"r-1\",\"model\":\"qwen\",\"backoff\":2000000000,"
            "\"err\":\"ws dial: refused\",\"tokens\":42,\"free\":18446744073709551615,"
            "\"ok\":true,\"ratio\":0.5,\"at\":\"2023-11-14T22:13:21Z\","
            "\"text\":\"a\\\"<b>\\n\\ufffd\",\"ids\":[\"a\",\"b\\\"\"],\"none\":[]}\n");
  // Binding does not change the parent.
  log.warn("plain");
  // The parent line carries neither request_id nor model.
  EXPECT_EQ(mem->lines[1],
            "{\"time\":\"2023-11-14T22:13:20.12345678Z\",\"level\":\"WARN\",\"msg\":\"plain\"}\n");
}

TEST_F(LoggerTest, NumbersAsJSONWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.0, "1"},           {-2.5, "-2.5"},       {0.1, "0.1"},
               {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {0.000001, "0.000001"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) {
    std::string out;
    appendJSONFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  Logger log = newLoggerTo("info", {mem}, clock);
  // Because the expected substring ends with "}", NaN must be the last attribute, written as an
  // error string that keeps the line valid JSON; -1500ms becomes -1500000000.
  log.info("m", {{"n", -7}, {"d", -1500ms}, {"nan", std::nan("")}});
  EXPECT_THAT(mem->lines[0], ::testing::HasSubstr(
                                 "\"n\":-7,\"d\":-1500000000,\"nan\":\"!ERROR:json: unsupported value: NaN\"}"));
}

TEST_F(LoggerTest, LevelThresholds) {
  struct Case {
    const char* name;
    const char* written;  // D I W E
  } cases[] = {{"debug", "DIWE"}, {"DEBUG", "DIWE"}, {"info", "IWE"},   {"warn", "WE"},
               {"Warn", "WE"},    {"error", "E"},     {"warning", "IWE"}, {"", "IWE"},
               {"trace", "IWE"}};
  for (const auto& c : cases) {
    auto w = std::make_shared<MemWriter>();
    // Each case gets a fresh writer, so only its own lines are counted.
    Logger log = newLoggerTo(c.name, {w}, clock);
    log.debug("read dispatch failed");
    log.info("i");
    log.warn("w");
    log.error("e");
    std::string got;
    // Each line matches exactly one level, so got lists the written levels in call order; for
    // example, "warn" gives "WE".
    for (const auto& l : w->lines) {
      if (l.find("\"level\":\"DEBUG\"") != std::string::npos) got += 'D';
      if (l.find("\"level\":\"INFO\"") != std::string::npos) got += 'I';
      if (l.find("\"level\":\"WARN\"") != std::string::npos) got += 'W';
      if (l.find("\"level\":\"ERROR\"") != std::string::npos) got += 'E';
    }
    EXPECT_EQ(got, c.written) << c.name;
  }
  EXPECT_FALSE(Logger().enabled(Level::Error));
  Logger().error("dropped");  // a default logger is a safe no-op
}

TEST_F(LoggerTest, FirstDestinationFailingSkipsTheRest) {
  auto bad = std::make_shared<MemWriter>(false);
  Logger log = newLoggerTo("info", {bad, mem}, clock);
  log.info("one");
  // The failing writer still received the line; log() itself reports nothing.
  EXPECT_EQ(bad->lines.size(), 1u);
  EXPECT_TRUE(mem->lines.empty());
}

TEST_F(LoggerTest, FileLoggerAppendsAfterStderr) {
  TempDir tmp{"calvex-log"};
  std::string dir = tmp.str();
  std::string path = dir + "/agent.log";
  // A line already in the file shows whether the logger appends or truncates.
  ASSERT_TRUE(writeFileAtomic(path, "earlier line\n", 0644));
  StderrCapture cap;
  {
    // Scoped so the logger, and with it the descriptor it owns, is gone before the file is read.
    Logger log = NewFileLogger("info", path);
    log.info("agent starting", {{"node", "n1"}});
    log.debug("hidden");
  }
  // Restored before the assertions so their failure messages reach the real stderr.
  cap.restore();
  auto file = readFile(path);
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, ::testing::StartsWith("earlier line\n{\"time\":\""));  // appended, not truncated
  EXPECT_THAT(*file, ::testing::EndsWith("\"level\":\"INFO\",\"msg\":\"agent starting\",\"node\":\"n1\"}\n"));
  // substr(13) skips "earlier line\n", which is 13 bytes: stderr got exactly what the file got,
  // and the debug line reached neither.
  EXPECT_EQ(cap.text(), file->substr(13));

  // A new file is created 0600.
  std::string fresh = dir + "/new.log";
  { NewFileLogger("info", fresh).info("x"); }
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, UnopenableFileWarnsOnStderrAndCarriesOn) {
  StderrCapture cap;
  Logger log = NewFileLogger("info", "/nonexistent-calvex-dir/agent.log");
  log.info("still logging");
  cap.restore();
  std::string text = cap.text();
  // The expected text stops after "open <path>: ", so the system's wording of the reason is not
  // checked.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\"level\":\"WARN\",\"msg\":\"could not open log file; logging to stderr only\","
                        "\"path\":\"/nonexistent-calvex-dir/agent.log\",\"err\":\"open "
                        "/nonexistent-calvex-dir/agent.log: "));
  EXPECT_THAT(text, ::testing::HasSubstr("\"msg\":\"still logging\""));
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  TempDir tmp{"calvex-log"};
  std::string dir = tmp.str();
  int fd = open((dir + "/c.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The descriptor is handed over as owned, so the writer closes it.
  Logger log = newLoggerTo("info", {fdWriter(fd, true)}, clock);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Logger l = log.with({{"worker", t}});
      // The 300-byte pad makes each line long, so lines interleaved by separate writes would show
      // up as broken lines.
      for (int i = 0; i < 200; ++i) l.info("tick", {{"i", i}, {"pad", std::string(300, 'x')}});
    });
  }
  // Clearing the jthreads joins them, so every line is written before the file is read.
  threads.clear();
  auto text = readFile(dir + "/c.log");
  ASSERT_TRUE(text);
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(text->data() + start, nl - start);
    ASSERT_TRUE(line.starts_with("{\"time\":") && line.ends_with("}")) << line;
    ++lines;
  }
  // 8 threads of 200 lines each should give 1600 whole lines.
  EXPECT_EQ(lines, 1600u);
}

// The program as a whole: start-up order and log, headless mode and its address file, the
// catalogue failure, restart, and the window mode without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <fmt/format.h>

#include <httplib.h>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velvio::test;

namespace {

struct Session {
  std::string origin;
  std::string cookie;
};

// Reads the address file, opens the bootstrap address and keeps the session cookie.
std::optional<Session> open_session(const std::string& url) {
  std::string origin = url.substr(0, url.find("/_velvio"));
  int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(url.substr(origin.size()), {{"Host", origin.substr(origin.find("//") + 2)}});
  if (!res || res->status != 303) return std::nullopt;
  std::string set_cookie = res->get_header_value("Set-Cookie");
  return Session{origin, set_cookie.substr(0, set_cookie.find(';'))};
}

std::optional<std::string> invoke(const Session& session, const std::string& name) {
  int port = std::stoi(session.origin.substr(session.origin.rfind(':') + 1));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post(("/_velvio/invoke/" + name).c_str(),
                         {{"Cookie", session.cookie},
                          {"Origin", session.origin},
                          {"Host", session.origin.substr(session.origin.find("//") + 2)}},
                         "{}", "application/json");
  if (!res) return std::nullopt;
  return res->body;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class Headless : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::optional<std::string>> env,
                                      std::vector<std::string> args = {"--headless", "--url-file"},
                                      const std::string& program = VELVIO_BINARY) {
    if (!args.empty() && args.back() == "--url-file") args.push_back(url_file().string());
    env.emplace("LOCALAPPDATA", (dir_.path() / "local").string());
    env.emplace("VELVIO_LOG", std::nullopt);
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("WAYLAND_DISPLAY", std::nullopt);
    return std::make_unique<ChildProcess>(program, args, env, out(), err());
  }
  // The launcher of `make run`, starting the built program with `args`.
  std::unique_ptr<ChildProcess> start_launcher(std::vector<std::string> args) {
    args.insert(args.begin(), VELVIO_BINARY);
    return start({}, args, std::string(VELVIO_SOURCE_DIR) + "/scripts/run-app");
  }
  std::filesystem::path url_file() const { return dir_.path() / "url"; }
  std::filesystem::path out() const { return dir_.path() / "stdout"; }
  std::filesystem::path err() const { return dir_.path() / "stderr"; }
  std::string wait_url(ChildProcess& child) {
    wait_until([&] { return !child.running() || read_text(url_file()).ends_with("\n"); });
    return first_line(read_text(url_file()));
  }

  TempDir dir_;
};

}  // namespace

TEST_F(Headless, ServesPrintsItsAddressAndLogsInOrder) {
  auto child = start({});
  std::string url = wait_url(*child);
  ASSERT_FALSE(url.empty()) << read_text(err());
  EXPECT_EQ(first_line(read_text(out())), url);
  struct stat st {};
  ASSERT_EQ(stat(url_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto session = open_session(url);
  ASSERT_TRUE(session);
  EXPECT_EQ(invoke(*session, "app:version"), R"({"ok":true,"value":"0.1.141"})");

  auto local = dir_.path() / "local" / "Velvio";
  EXPECT_TRUE(std::filesystem::is_directory(local / "bin"));
  EXPECT_TRUE(std::filesystem::exists(local / "velvio.db"));
  std::string log = read_text(local / "velvio.log");
  std::vector<std::string> expected = {
      "INFO  velvio_lib::utils] ffmpeg bin dir: " + (local / "bin").string(),
      "INFO  velvio_lib::db] Opening database at: " + (local / "velvio.db").string(),
      "INFO  velvio_lib::db] Database initialized successfully with read/write connections",
  };
  size_t at = 0;
  for (const auto& line : expected) {
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
  }
  // The page has a random name of its own, whose cookies no other server receives. Neither that name,
  // the one-time code nor the session token is ever written to the log.
  const std::string name = url.substr(std::string("http://").size(), url.rfind(':') - std::string("http://").size());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(velvio-[0-9a-f]{32}\.localhost)"))) << url;
  EXPECT_EQ(log.find(name), std::string::npos);
  std::string code = url.substr(url.find("code=") + 5);
  std::string token = session->cookie.substr(session->cookie.find('=') + 1);
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(read_text(err()).find(token), std::string::npos);
}

TEST_F(Headless, WithoutLocalAppDataNoBinFolderButTheCatalogueOpens) {
  auto data = dir_.path() / "xdg";
  auto child = start({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", data.string()}});
  std::string url = wait_url(*child);
  ASSERT_FALSE(url.empty()) << read_text(err());
  std::string log = read_text(data / "Velvio" / "velvio.log");
  EXPECT_EQ(log.find("ffmpeg bin dir: "), std::string::npos);
  EXPECT_NE(log.find("Database initialized successfully"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / "Velvio" / "bin"));
}

TEST_F(Headless, NewerCatalogueStopsBeforeServing) {
  auto folder = dir_.path() / "local" / "Velvio";
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "velvio.db").c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version = 16", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  auto child = start({});
  EXPECT_NE(child->wait_exit(), 0);
  EXPECT_NE(read_text(err()).find("Failed to initialize database: "), std::string::npos);
  EXPECT_EQ(read_text(out()), "");  // no address: nothing was ever served
  EXPECT_EQ(read_text(folder / "velvio.log").find("Failed to initialize database"), std::string::npos);
}

TEST_F(Headless, RestartServesAgainWithANewSession) {
  auto child = start({});
  std::string first = wait_url(*child);
  ASSERT_FALSE(first.empty()) << read_text(err());
  auto session = open_session(first);
  ASSERT_TRUE(session);
  std::filesystem::remove(url_file());
  EXPECT_EQ(invoke(*session, "process:restart"), R"({"ok":true,"value":null})");
  std::string second = wait_url(*child);  // the same process id, a new program image
  ASSERT_FALSE(second.empty()) << read_text(err());
  EXPECT_NE(second, first);
  auto renewed = open_session(second);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(invoke(*renewed, "app:version"), R"({"ok":true,"value":"0.1.141"})");
}

TEST_F(Headless, ANewlyStartedVersionRemovesThePreviousOne) {
  // A copy of the program in an application folder, the version an update replaced beside it.
  const auto app = dir_.path() / "apps" / "Velvio";
  const auto previous = dir_.path() / "apps" / "Velvio.previous";
  std::filesystem::create_directories(app);
  std::filesystem::create_directories(previous / "share");
  std::ofstream(previous / "velvio") << "old";
  std::filesystem::copy_file(VELVIO_BINARY, app / "velvio");
  auto child = start({}, {"--headless", "--url-file"}, (app / "velvio").string());
  ASSERT_FALSE(wait_url(*child).empty()) << read_text(err());
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_TRUE(std::filesystem::exists(app / "velvio"));
}

// The process ends without closing the catalogue: its write-ahead log is folded in first, so the
// next start has none to read.
TEST_F(Headless, ExitEndsTheProcessWithItsCode) {
  auto child = start({});
  auto session = open_session(wait_url(*child));
  ASSERT_TRUE(session);
  const auto log_file = dir_.path() / "local" / "Velvio" / "velvio.db-wal";
  EXPECT_TRUE(std::filesystem::exists(log_file));
  invoke(*session, "process:exit");
  EXPECT_EQ(child->wait_exit(), 0);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(log_file, ec), 0u) << ec.message();
}

TEST_F(Headless, CommandLine) {
  auto bad = start({}, {"--frobnicate"});
  EXPECT_EQ(bad->wait_exit(), 2);
  EXPECT_NE(read_text(err()).find("usage: velvio"), std::string::npos);

  auto window = start({}, {});  // the window, without a display
  EXPECT_EQ(window->wait_exit(), 1);
  EXPECT_NE(read_text(err()).find("--headless"), std::string::npos);

  // The help names every way to start the program, the sync set-up with its arguments too.
  auto help = start({}, {"--help"});
  EXPECT_EQ(help->wait_exit(), 0);
  const std::string usage = read_text(out());
  for (const char* part : {"usage: velvio [--headless [--url-file FILE]]",
                           "velvio --configure-sync URL [--device-name NAME] [--device-id N]", "--device-name",
                           "--device-id N"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
  }

  auto version = start({}, {"--version"});
  EXPECT_EQ(version->wait_exit(), 0);
  EXPECT_EQ(read_text(out()), std::string("velvio ") + VELVIO_VERSION + "\n");
}

// One process per catalogue: a second one on the same data folder, in either mode or to set up
// sync, says why and stops before it touches the catalogue or the log; one on another data folder
// runs beside it.
TEST_F(Headless, ASecondProcessOnTheSameCatalogueStops) {
  auto first = start({});
  ASSERT_FALSE(wait_url(*first).empty()) << read_text(err());
  const auto velvio = dir_.path() / "local" / "Velvio";
  const std::string log_before = read_text(velvio / "velvio.log");
  ASSERT_NE(log_before.find("Database initialized successfully"), std::string::npos);

  struct Case {
    const char* what;
    std::filesystem::path local;
    std::vector<std::string> args;
    bool runs;
  } cases[] = {
      {"headless, same catalogue", dir_.path() / "local", {"--headless"}, false},
      {"window, same catalogue", dir_.path() / "local", {}, false},
      {"sync set-up, same catalogue", dir_.path() / "local", {"--configure-sync", "https://sync.example"}, false},
      {"headless, another catalogue", dir_.path() / "other", {"--headless"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir second_dir;
    ChildProcess second(VELVIO_BINARY, c.args,
                        {{"LOCALAPPDATA", c.local.string()}, {"VELVIO_LOG", std::nullopt}, {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}},
                        second_dir / "out", second_dir / "err");
    if (c.runs) {
      wait_until([&] { return !second.running() || read_text(second_dir / "out").ends_with("\n"); });
      EXPECT_TRUE(second.running()) << read_text(second_dir / "err");
      EXPECT_NE(read_text(second_dir / "out").find(".localhost:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(read_text(second_dir / "err"),
              "Velvio is already running with this catalogue: " + (velvio / "velvio.db").string() + "\n");
    EXPECT_EQ(read_text(second_dir / "out"), "");
  }
  EXPECT_TRUE(first->running());
  EXPECT_EQ(read_text(velvio / "velvio.log").substr(0, log_before.size()), log_before);  // not emptied
}

// The lock file is the program's own, in its data folder: whatever else stands at its place (a
// folder, a link, also one to a file that another process holds locked) stops the start with the
// reason, and nothing is created through a link.
TEST_F(Headless, ALockFileThatCannotBeTakenStopsTheStartWithItsReason) {
  const auto velvio = dir_.path() / "local" / "Velvio";
  const auto lock = velvio / "velvio.lock";
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  write_text(elsewhere / "held.lock", "");
  const int held = ::open((elsewhere / "held.lock").c_str(), O_RDONLY | O_CLOEXEC);  // another process's lock
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(lock); }, "Is a directory"},
      {"a dangling link", [&] { std::filesystem::create_symlink(elsewhere / "made.lock", lock); }, "it is a symbolic link"},
      {"a link to a locked file", [&] { std::filesystem::create_symlink(elsewhere / "held.lock", lock); },
       "it is a symbolic link"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(velvio);
    std::filesystem::create_directories(velvio);
    c.make();
    auto child = start({});
    EXPECT_EQ(child->wait_exit(), 1);
    EXPECT_EQ(read_text(err()), fmt::format("Velvio could not lock its catalogue with {}: {}\n", lock.string(), c.reason));
    EXPECT_FALSE(std::filesystem::exists(velvio / "velvio.db"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "made.lock"));
  }
  ::close(held);
}

TEST_F(Headless, LauncherWithoutADisplayServesToABrowser) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool notice;
  } cases[] = {
      {"as typed", {}, true},
      {"asked for the headless mode", {"--headless"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = start_launcher(c.args);
    std::string url;
    wait_until([&] {  // the line and its end from one read, so a half-written line is never taken
      const std::string printed = read_text(out());
      url = first_line(printed);
      return !child->running() || printed.ends_with("\n");
    });
    ASSERT_TRUE(child->running()) << read_text(err());
    EXPECT_TRUE(open_session(url)) << url;
    std::string notice = first_line(read_text(err()));
    EXPECT_EQ(notice.find("No display found") == 0, c.notice) << notice;
    child->stop();
  }
}

// Start-up to the first page of the library against the sqlite3 shell on the same catalogue. A catalogue
// of N items (library_catalogue.h) is made once; then, run after run in turn:
//  - `velvio --headless` is started on it and timed until the first page of the library is answered,
//    as the page asks for it: the bootstrap address it prints is opened (for the session cookie), then
//    `get_media_page` with offset 0 and a limit of 100 is posted; the process is then ended;
//  - `sqlite3` is started on the same catalogue with the statements that command runs (taken from the
//    program's own connection while it answers the same page) and timed until it exits.
//
//   startup_bench [--rows=N] [--keep=DIR] [--runs=N] [--program=PATH] [--target=R]
//
// N defaults to 1,000,000; --keep keeps the catalogue in DIR for the next run; --program names the
// executable (build/velvio beside this benchmark by default). Prints every run, the medians and their
// ratio with the load average; exits non-zero when the ratio of the medians is above R (default 3).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <sqlite3.h>

#include "bench_support.h"
#include "db/connections.h"
#include "db/media_queries.h"
#include "library_catalogue.h"

using namespace velvio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kFirstPage = R"({"offset":0,"limit":100})";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double load_average() {
  double load = 0;
  getloadavg(&load, 1);
  return load;
}

// The statements that answering the first page runs, with their parameters written in, as the
// program's read connection runs them.
std::string first_page_statements(const fs::path& catalogue) {
  auto conn = db::open_connection(catalogue);
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      conn->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void* stmt, void*) {
        if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(sql);
          sqlite3_free(sql);
        }
        return 0;
      },
      &statements);
  db::query_media_page(*conn, 0, 100, db::SortField::DateImported, true, db::MediaFilter{});
  sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
  std::string script;
  for (const auto& s : statements) script += s + ";\n";
  return script;
}

// Starts `argv` with LOCALAPPDATA set to `app_data` and standard output to a pipe; returns the pid.
pid_t start_program(const std::vector<std::string>& argv, const fs::path& app_data, int& output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    setenv("LOCALAPPDATA", app_data.c_str(), 1);
    setenv("VELVIO_LOG", "warn", 1);
    unsetenv("DISPLAY");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  output = fds[0];
  return pid;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int end_program(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Seconds from starting the program until the first page is answered.
double velvio_first_page(const std::string& program, const fs::path& app_data, size_t& items) {
  const auto start = Clock::now();
  int output = -1;
  const pid_t pid = start_program({program, "--headless"}, app_data, output);
  struct Ending {
    pid_t pid;
    int output;
    ~Ending() {
      close(output);
      end_program(pid);
    }
  } ending{pid, output};
  const std::string bootstrap = read_line(output);
  // http://<name>:<port>/_velvio/bootstrap?code=..., which answers with the cookie and a redirect
  const auto host_end = bootstrap.find('/', 7);
  const std::string host = bootstrap.substr(7, host_end - 7);
  const int port = std::stoi(host.substr(host.find(':') + 1));
  httplib::Client client("127.0.0.1", port);
  const httplib::Headers host_header = {{"Host", host}};
  auto opened = client.Get(bootstrap.substr(host_end), host_header);
  if (!opened || opened->status != 303) throw std::runtime_error("the bootstrap address was refused");
  const std::string cookie = opened->get_header_value("Set-Cookie");
  const httplib::Headers headers = {
      {"Host", host}, {"Origin", "http://" + host}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto page = client.Post("/_velvio/invoke/get_media_page", headers, kFirstPage, "application/json");
  const double seconds = since(start);
  if (!page || page->status != 200) throw std::runtime_error("the first page was not answered");
  const Json reply = Json::parse(page->body);
  if (!reply.value("ok", false)) throw std::runtime_error("get_media_page failed: " + page->body);
  items = reply["value"].size();
  return seconds;
}

// Seconds from starting the sqlite3 shell on the catalogue with the statements until it exits.
double shell_first_page(const fs::path& catalogue, const fs::path& script) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(script.c_str(), O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execlp("sqlite3", "sqlite3", catalogue.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rows_text = "1000000", keep, runs_text = "7", target_text = "3";
  std::string program = (fs::canonical("/proc/self/exe").parent_path() / "velvio").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!bench::take_flag(arg, "--rows=", rows_text) && !bench::take_flag(arg, "--keep=", keep) &&
        !bench::take_flag(arg, "--runs=", runs_text) && !bench::take_flag(arg, "--program=", program) &&
        !bench::take_flag(arg, "--target=", target_text)) {
      std::fprintf(stderr, "usage: startup_bench [--rows=N] [--keep=DIR] [--runs=N] [--program=PATH] [--target=R]\n");
      return 2;
    }
  }
  bench::quiet_logging();
  const fs::path work = bench::catalogue_folder(keep);
  const fs::path app_data = work / "local";
  const fs::path folder = app_data / "Velvio";
  fs::create_directories(folder);
  bench::open_catalogue(folder, std::stoll(rows_text)).reset();
  const fs::path catalogue = folder / "velvio.db";
  const fs::path script = work / "first_page.sql";
  std::ofstream(script) << first_page_statements(catalogue);

  // One untimed run of each: the catalogue in the page cache, and anything a first start does once.
  size_t items = 0;
  velvio_first_page(program, app_data, items);
  shell_first_page(catalogue, script);

  const int runs = std::stoi(runs_text);
  std::vector<double> program_times, shell_times, ratios;
  const double load_before = load_average();
  fmt::print("{} items, first page of {} ({} runs, load average {:.1f})\n", rows_text, items, runs, load_before);
  for (int i = 0; i < runs; ++i) {
    program_times.push_back(velvio_first_page(program, app_data, items));
    shell_times.push_back(shell_first_page(catalogue, script));
    ratios.push_back(program_times.back() / shell_times.back());
    fmt::print("  run {}: velvio {:.4f} s   sqlite3 {:.4f} s   ratio {:.2f}\n", i + 1, program_times.back(),
               shell_times.back(), ratios.back());
  }
  const double ratio = median(program_times) / median(shell_times);
  fmt::print("medians: velvio {:.4f} s   sqlite3 {:.4f} s   ratio {:.2f} (median of the runs' ratios {:.2f}; "
             "target at most {}); load average {:.1f} / {:.1f}\n",
             median(program_times), median(shell_times), ratio, median(ratios), target_text, load_before,
             load_average());
  if (keep.empty()) fs::remove_all(work);
  return ratio <= std::stod(target_text) ? 0 : 1;
}

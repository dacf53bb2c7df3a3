// Rules of the back end's sources that no compiler sees: a caught error is never dropped without a
// word, one dropped on purpose says why through let_go; files, folders and processes are reached
// through platform/ only, where tests can put faults in their way; and no two files include each
// other, however far round (the layers keep includes pointing down between folders, this within one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbox_action.h"
#include "core/outbox_payload.h"

namespace {

namespace fs = std::filesystem;

// The text with its comments and the insides of its literals blanked out, line breaks kept, so
// that only code is left at the same places. With `literals`, the insides of its string literals
// are added there.
std::string code_only(const std::string& text, std::vector<std::string>* literals = nullptr) {
  std::string out = text;
  auto blank = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < out.size(); ++i) {
      if (out[i] != '\n') out[i] = ' ';
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      const size_t end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      const size_t open = text.find('(', i);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = std::min(text.find(close, open), text.size() - close.size()) + close.size();
      if (literals && open != std::string::npos) literals->push_back(text.substr(open + 1, end - close.size() - open - 1));
      blank(i + 1, end);
      i = end;
    } else if (text[i] == '"' || (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a character literal.
      const char quote = text[i];
      size_t end = i + 1;
      while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      if (literals && quote == '"') literals->push_back(text.substr(i + 1, std::min(end, text.size()) - i - 1));
      blank(i + 1, end);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The position of the bracket that closes the one at `open`, or npos.
size_t partner(const std::string& code, size_t open) {
  const char left = code[open], right = left == '(' ? ')' : '}';
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == left) ++depth;
    else if (code[i] == right && --depth == 0) return i;
  }
  return std::string::npos;
}

size_t skip_blanks(const std::string& code, size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  return at;
}

// The lines of `text` with a catch block whose body holds no statement at all.
std::vector<int> silent_catches(const std::string& text) {
  const std::string code = code_only(text);
  std::vector<int> lines;
  auto word_char = [&](size_t at) { return std::isalnum(static_cast<unsigned char>(code[at])) || code[at] == '_'; };
  for (size_t at = code.find("catch"); at != std::string::npos; at = code.find("catch", at + 1)) {
    if ((at > 0 && word_char(at - 1)) || (at + 5 < code.size() && word_char(at + 5))) continue;
    size_t open = skip_blanks(code, at + 5);
    if (open >= code.size() || code[open] != '(') continue;
    const size_t close = partner(code, open);
    if (close == std::string::npos) continue;
    const size_t body = skip_blanks(code, close + 1);
    if (body >= code.size() || code[body] != '{') continue;
    const size_t end = partner(code, body);
    if (end == std::string::npos) continue;
    if (skip_blanks(code, body + 1) == end) {
      lines.push_back(static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n')) + 1);
    }
  }
  return lines;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word that ends just before `at` (after blanks), and where it starts.
std::string_view word_before(const std::string& code, size_t at, size_t* start = nullptr) {
  size_t end = at;
  while (end > 0 && code[end - 1] == ' ') --end;
  size_t begin = end;
  while (begin > 0 && is_word_char(code[begin - 1])) --begin;
  if (start) *start = begin;
  return std::string_view(code).substr(begin, end - begin);
}

// The std::filesystem calls that read or change the disk (paths alone are only text).
const std::set<std::string, std::less<>> kDiskQueries = {
    "exists", "status", "symlink_status", "canonical", "weakly_canonical", "file_size", "is_directory",
    "is_regular_file", "is_symlink", "is_empty", "is_other", "create_directory", "create_directories",
    "create_symlink", "create_directory_symlink", "create_hard_link", "read_symlink", "permissions", "remove",
    "remove_all", "rename", "copy", "copy_file", "copy_symlink", "last_write_time", "space",
    "temp_directory_path", "current_path", "equivalent", "hard_link_count", "resize_file", "directory_iterator",
    "recursive_directory_iterator"};
// System calls whose names say nothing else, refused however they are written.
const std::set<std::string, std::less<>> kSystemCalls = {
    "openat", "fstatat", "opendir", "fdopendir", "realpath", "readlink", "readlinkat", "utimensat", "futimens",
    "statfs", "statvfs", "pipe2", "fork", "vfork", "execv", "execve", "execvp", "posix_spawn", "mkstemp",
    "mkdtemp", "symlink", "symlinkat", "unlinkat", "renameat", "renameat2", "mkdirat", "linkat", "fchmodat",
    "faccessat", "sendfile", "waitpid", "inotify_init1", "inotify_add_watch", "fopen", "popen", "fts_open"};
// Names that are members' names as well (a class's own open, read or close): refused as global
// calls ("::read(") only.
const std::set<std::string, std::less<>> kGlobalOnly = {
    "open", "read", "write", "close", "pread", "pwrite", "stat", "lstat", "fstat", "unlink", "rename", "mkdir",
    "rmdir", "access", "chmod", "fchmod", "link", "truncate", "ftruncate", "fsync", "kill", "pipe", "system", "time"};
const std::set<std::string, std::less<>> kStreams = {"ifstream", "ofstream", "fstream"};
// The clocks and waits, which the seam gives too (a test may stand in for the time).
const std::set<std::string, std::less<>> kClocks = {"steady_clock", "system_clock", "high_resolution_clock"};

// The calls of `text` that reach files, folders, processes or the clock without the platform
// layer, as "line: name".
std::vector<std::string> direct_system_calls(const std::string& text) {
  const std::string code = code_only(text);
  std::vector<std::string> found;
  for (size_t at = 0; at < code.size();) {
    if (!is_word_char(code[at]) || (at > 0 && is_word_char(code[at - 1]))) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < code.size() && is_word_char(code[end])) ++end;
    const std::string_view name = std::string_view(code).substr(at, end - at);
    const bool call = code[skip_blanks(code, end)] == '(';
    // What qualifies the name: "ns::" (with ns), "::" alone (a global), "." or "->" (a member).
    size_t before = at;
    while (before > 0 && code[before - 1] == ' ') --before;
    std::string_view qualifier;
    bool global = false, member = false;
    if (before >= 2 && code.compare(before - 2, 2, "::") == 0) {
      size_t start = 0;
      qualifier = word_before(code, before - 2, &start);
      global = qualifier.empty() && (before < 3 || code[before - 3] != '>');
    } else if (before >= 1 && (code[before - 1] == '.' || (before >= 2 && code.compare(before - 2, 2, "->") == 0))) {
      member = true;
    }
    const bool in_filesystem = qualifier == "fs" || qualifier == "filesystem";
    bool refused = false;
    if (in_filesystem) refused = kDiskQueries.contains(name);
    else if (qualifier == "std")
      refused = kStreams.contains(name) || ((name == "rename" || name == "system" || name == "fopen" || name == "time") && call);
    else if (kClocks.contains(qualifier)) refused = name == "now";
    else if (qualifier == "this_thread") refused = name == "sleep_for" || name == "sleep_until";
    else if (qualifier.empty() && !member && call) refused = kSystemCalls.contains(name) || (global && kGlobalOnly.contains(name));
    if (refused) {
      const int line = static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n')) + 1;
      found.push_back(std::to_string(line) + ": " + std::string(name));
    }
    at = end;
  }
  return found;
}

TEST(SourceRules, SystemCallScannerTellsDiskAndProcessCallsFromPaths) {
  const struct {
    const char* text;
    std::vector<std::string> found;
  } cases[] = {
      {"if (fs::exists(p, ec)) return;", {"1: exists"}},
      {"auto s = std::filesystem::symlink_status(p);\nfor (fs::directory_iterator it(d), end; it != end; ++it) {}",
       {"1: symlink_status", "2: directory_iterator"}},
      {"std::ifstream in(path);\nstd::ofstream(out) << x;", {"1: ifstream", "2: ofstream"}},
      {"int n = ::read(fd, b, 4);\n::close(fd);\nDIR* d = opendir(p);", {"1: read", "2: close", "3: opendir"}},
      {"char* r = ::realpath(p, nullptr);\n::execv(program, args);\nstd::rename(a, b);",
       {"1: realpath", "2: execv", "3: rename"}},
      {"platform::os().read(fd, b, 4);\nos().fstatat(d, n, &st, 0);\nfile.close();\nreader->open(p);", {}},
      {"void close() override;\nvoid OutputFile::write(std::span<const uint8_t> d) {}\nArgReader<T>::read(v);", {}},
      {"fs::path p = fs::path(a) / b;\nauto n = p.lexically_normal();\nfs::file_status s;\nfs::perms m;", {}},
      {"// fs::exists(p) in a comment\nlog(\"::open( in a text\");", {}},
      {"std::remove(v.begin(), v.end(), 0);\nfs::remove(p, ec);", {"2: remove"}},
      {"auto t = std::chrono::steady_clock::now();\nstd::this_thread::sleep_for(1s);\ntime_t n = std::time(nullptr);",
       {"1: now", "2: sleep_for", "3: time"}},
      {"auto t = platform::os().steady_now();\nos().sleep_for(1s, stop);\nstd::chrono::system_clock::to_time_t(t);", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_system_calls(c.text), c.found) << c.text;
}

// Where the program may still reach the system without the seam: the layer the seam is in, the
// log (below it: it writes its file and stamps its lines before and without anything else), and
// the slideshow's folder walk, which the C library's fts does on its own handles.
bool may_call_the_system(const std::string& relative, std::string_view call) {
  return relative.starts_with("src/platform/") || relative == "src/core/log.cpp" ||
         (relative == "src/services/slideshow.cpp" && call == "fts_open");
}

TEST(SourceRules, FilesFoldersProcessesAndTheClockAreReachedThroughThePlatformLayer) {
  std::vector<std::string> offenders;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELVIO_SOURCE_DIR) / "src")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    const std::string relative = fs::relative(entry.path(), VELVIO_SOURCE_DIR).string();
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& call : direct_system_calls(text.str())) {
      if (!may_call_the_system(relative, call.substr(call.find(' ') + 1))) offenders.push_back(relative + ":" + call);
    }
  }
  EXPECT_EQ(offenders, std::vector<std::string>{})
      << "files, folders, processes and the clock are reached through platform::os() (platform/system.h) or "
         "platform's helpers";
}

TEST(SourceRules, SilentCatchScannerFindsBodiesWithoutAStatement) {
  const struct {
    const char* text;
    std::vector<int> lines;
  } cases[] = {
      {"try { a(); } catch (...) {}", {1}},
      {"try { a(); } catch (const std::exception&) {\n  // nothing to delete\n}", {1}},
      {"try { a(); } catch (const Error& e) { /* gone */ }", {1}},
      {"x();\ntry {\n  a();\n} catch (const db::DbError&)\n{\n}", {4}},
      {"try { a(); } catch (...) {\n  try { b(); } catch (...) {}\n}", {2}},
      {"try { a(); } catch (...) { let_go(\"the folder may be gone\"); }", {}},
      {"try { a(); } catch (const std::exception& e) { log::warn(kTarget, \"{}\", e.what()); }", {}},
      {"try { a(); } catch (...) { throw; }", {}},
      {"try { return bits(p); } catch (const std::exception&) { return 8; }", {}},
      {"try { a(); } catch (...) { let_go(\"a } in the reason\"); }", {}},
      {"try { a(\"//\"); } catch (...) {}", {1}},
      {"// catch (...) {} in a comment\nvoid catch_up() {}\nauto s = R\"(catch (...) {})\";", {}},
      {"int n = 1'000; try { a('{'); } catch (...) {}", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(silent_catches(c.text), c.lines) << c.text;
}

TEST(SourceRules, BackEndSourcesDropNoCaughtErrorWithoutAWord) {
  std::vector<std::string> offenders;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELVIO_SOURCE_DIR) / "src")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (int line : silent_catches(text.str())) {
      offenders.push_back(fs::relative(entry.path(), VELVIO_SOURCE_DIR).string() + ":" + std::to_string(line));
    }
  }
  EXPECT_GT(files, 50u);
  EXPECT_EQ(offenders, std::vector<std::string>{}) << "a deliberate drop calls let_go with its reason";
}

// The text of every back-end source by its path under src/ ("db/trash.cpp").
std::map<std::string, std::string> back_end_sources() {
  std::map<std::string, std::string> sources;
  const fs::path root = fs::path(VELVIO_SOURCE_DIR) / "src";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    sources[fs::relative(entry.path(), root).string()] = text.str();
  }
  return sources;
}

// The include loops among `sources` (path under src/ -> text). A header and its source are one unit,
// named by their path without the extension; a quoted include ("db/queries.h") of another unit is an
// edge to it. Each loop is the sorted names of its units (a strongly connected set of more than
// one), the loops in the order of their first names.
std::vector<std::vector<std::string>> include_loops(const std::map<std::string, std::string>& sources) {
  auto unit_of = [](const std::string& path) { return fs::path(path).replace_extension().string(); };
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [path, text] : sources) edges[unit_of(path)];
  for (const auto& [path, text] : sources) {
    const std::string code = code_only(text);
    const std::string unit = unit_of(path);
    std::istringstream code_lines(code), text_lines(text);
    for (std::string code_line, text_line; std::getline(code_lines, code_line) && std::getline(text_lines, text_line);) {
      const size_t hash = code_line.find_first_not_of(" \t");
      if (hash == std::string::npos || code_line[hash] != '#') continue;
      const size_t word = code_line.find_first_not_of(" \t", hash + 1);
      if (word == std::string::npos || code_line.compare(word, 7, "include") != 0) continue;
      const size_t open = text_line.find('"', word), close = text_line.find('"', open + 1);
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string target = unit_of(text_line.substr(open + 1, close - open - 1));
      if (target != unit && edges.contains(target)) edges[unit].insert(target);
    }
  }
  // Tarjan's strongly connected components.
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> loops;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    index[unit] = low[unit] = static_cast<int>(index.size());
    stack.push_back(unit);
    on_stack.insert(unit);
    for (const std::string& next : edges[unit]) {
      if (!index.contains(next)) {
        visit(next);
        low[unit] = std::min(low[unit], low[next]);
      } else if (on_stack.contains(next)) {
        low[unit] = std::min(low[unit], index[next]);
      }
    }
    if (low[unit] != index[unit]) return;
    std::vector<std::string> loop;
    do {
      loop.push_back(stack.back());
      on_stack.erase(stack.back());
      stack.pop_back();
    } while (loop.back() != unit);
    if (loop.size() > 1) {
      std::sort(loop.begin(), loop.end());
      loops.push_back(std::move(loop));
    }
  };
  for (const auto& [unit, targets] : edges) {
    if (!index.contains(unit)) visit(unit);
  }
  std::sort(loops.begin(), loops.end());
  return loops;
}

TEST(SourceRules, IncludeLoopFinderCountsAHeaderAndItsSourceAsOneUnit) {
  using Loops = std::vector<std::vector<std::string>>;
  const struct {
    std::map<std::string, std::string> sources;
    Loops loops;
  } cases[] = {
      // Through the source file: the header alone points one way only.
      {{{"a/x.h", "#include \"a/y.h\"\n"}, {"a/y.h", ""}, {"a/y.cpp", "#include \"a/y.h\"\n#include \"a/x.h\"\n"}},
       {{"a/x", "a/y"}}},
      // Three units round, and a fourth that only looks in.
      {{{"p/a.cpp", "# include \"p/b.h\""}, {"p/b.h", ""}, {"p/b.cpp", "#include \"p/c.h\""}, {"p/c.h", "#include \"p/a.h\""},
        {"p/a.h", ""}, {"p/d.cpp", "#include \"p/a.h\""}},
       {{"p/a", "p/b", "p/c"}}},
      // Downward only; a unit's own header, system headers, unknown files and commented includes.
      {{{"a/x.cpp", "#include \"a/x.h\"\n#include <a/y.h>\n#include \"gen/z.h\"\n// #include \"a/y.h\"\n"},
        {"a/x.h", "#include \"a/y.h\""}, {"a/y.h", "/* #include \"a/x.h\" */"}, {"a/y.cpp", "auto s = \"#include \\\"a/x.h\\\"\";"}},
       {}},
      // Two loops apart.
      {{{"a/x.h", "#include \"a/y.h\""}, {"a/y.h", "#include \"a/x.h\""}, {"b/u.cpp", "#include \"b/v.h\""},
        {"b/v.cpp", "#include \"b/u.h\""}, {"b/u.h", ""}, {"b/v.h", ""}},
       {{"a/x", "a/y"}, {"b/u", "b/v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(include_loops(c.sources), c.loops) << c.sources.begin()->first;
}

TEST(SourceRules, NoBackEndFilesIncludeEachOtherRoundALoop) {
  // Loops still to be broken: each is listed until it is, and a listed loop that is gone fails the
  // test, so that the list only shrinks.
  const std::vector<std::vector<std::string>> known = {};
  const auto sources = back_end_sources();
  ASSERT_GT(sources.size(), 50u);
  std::vector<std::vector<std::string>> loops = include_loops(sources);
  for (const auto& loop : known) {
    const auto found = std::find(loops.begin(), loops.end(), loop);
    if (found == loops.end()) {
      ADD_FAILURE() << "this loop is gone: take it off the list: " << loop.front() << " ... " << loop.back();
    } else {
      loops.erase(found);
    }
  }
  std::string text;
  for (const auto& loop : loops) {
    for (const auto& unit : loop) text += unit + " ";
    text += "\n";
  }
  EXPECT_TRUE(loops.empty()) << "these units include each other, however far round; move the piece they share "
                                "down into a unit that both include:\n"
                             << text;
}

// The words of `words` that the string literals of `text` hold whole: the literal itself, or a
// part of it between characters that cannot be in a word ("'tag_create'", "tag_create, ").
std::vector<std::string> words_in_literals(const std::string& text, const std::vector<std::string_view>& words) {
  std::vector<std::string> literals;
  code_only(text, &literals);
  std::vector<std::string> found;
  for (const std::string& literal : literals) {
    for (std::string_view word : words) {
      for (size_t at = literal.find(word); at != std::string::npos; at = literal.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !is_word_char(literal[at - 1])) && (end == literal.size() || !is_word_char(literal[end]))) {
          found.emplace_back(word);
          break;
        }
      }
    }
  }
  return found;
}

TEST(SourceRules, WordFinderTellsAWholeWordInALiteralFromPartsAndComments) {
  const std::vector<std::string_view> words = {"tag_create", "local_id"};
  const struct {
    const char* text;
    std::vector<std::string> found;
  } cases[] = {
      {"bind(2, \"tag_create\");", {"tag_create"}},
      {"\"WHERE action_type IN ('tag_create', 'x')\"", {"tag_create"}},
      {"R\"(json_extract(p, '$.local_id'))\"", {"local_id"}},
      {"\"media_local_id\"; \"tag_created\"; \"{0}_create\"", {}},
      {"// \"tag_create\"\n/* \"local_id\" */ OutboxAction::tag_create; 'x'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_in_literals(c.text, words), c.found) << c.text;
}

// Words that the catalogue, the server and the layers share are spelled once, in their typed list,
// and everything else takes them from there: a word retyped elsewhere can drift from it unseen.
TEST(SourceRules, OutboxActionTextsAreSpelledOnlyInTheirTypedList) {
  std::vector<std::string_view> actions;
  for (const auto& [action, text] : velvio::kOutboxActions) actions.push_back(text);
  std::vector<std::string> offenders;
  for (const auto& [path, text] : back_end_sources()) {
    if (path == "core/outbox_action.h") continue;
    for (const std::string& word : words_in_literals(text, actions)) offenders.push_back(path + ": " + word);
  }
  EXPECT_EQ(offenders, std::vector<std::string>{}) << "take the text from outbox_action_text (core/outbox_action.h)";
}

// The own "remote_id" and "local_id" are also the id map's columns, so only the names of a link's
// ends, which nothing else is called, can be looked for.
TEST(SourceRules, OutboxPayloadIdMembersAreSpelledOnlyInTheirDeclaration) {
  std::vector<std::string_view> members;
  for (const velvio::PayloadIds& ids : {velvio::kPayloadTagIds, velvio::kPayloadAlbumIds, velvio::kPayloadMediaIds}) {
    members.insert(members.end(), {ids.remote, ids.local});
  }
  std::vector<std::string> offenders;
  for (const auto& [path, text] : back_end_sources()) {
    if (path == "core/outbox_payload.h") continue;
    for (const std::string& word : words_in_literals(text, members)) offenders.push_back(path + ": " + word);
  }
  EXPECT_EQ(offenders, std::vector<std::string>{}) << "take the name from core/outbox_payload.h";
}

}  // namespace

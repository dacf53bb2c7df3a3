// Rules of the back end's sources that no compiler sees: a caught error is never dropped without a
// word; one dropped on purpose says why through let_go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The text with its comments and the insides of its literals blanked out, line breaks kept, so
// that only code is left at the same places.
std::string code_only(const std::string& text) {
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
      blank(i + 1, end);
      i = end;
    } else if (text[i] == '"' || (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a character literal.
      const char quote = text[i];
      size_t end = i + 1;
      while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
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

}  // namespace

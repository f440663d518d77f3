// Every word the system writes out (reasons, record keys, log messages, metric names, lifecycle
// states) is spelled in exactly one source file, its table; everything else refers to the
// table. A second spelling is how a record and a counter drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/keys.h"
#include "internal/gateway/messages.h"
#include "internal/logging/logging.h"
#include "internal/observability/metrics.h"
#include "internal/reason/reason.h"

namespace ferrox::gateway {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = FERROX_SOURCE_DIR;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isIdent(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// R" opens a raw string unless the R ends a longer name; u8R, uR, UR and LR open one too.
bool opensRaw(const std::string& src, std::size_t i) {
  if (src.compare(i, 2, "R\"") != 0) return false;
  if (i == 0 || !isIdent(src[i - 1])) return true;
  const std::size_t start = i >= 2 && src.compare(i - 2, 2, "u8") == 0 ? i - 2 : i - 1;
  if (start + 1 == i && std::string_view("uUL").find(src[start]) == std::string_view::npos) {
    return false;
  }
  return start == 0 || !isIdent(src[start - 1]);
}

// The contents of the string literals of a C++ source, comments skipped (raw strings and
// character literals understood, escapes kept as written).
std::vector<std::string> stringLiterals(const std::string& src) {
  std::vector<std::string> out;
  const std::size_t n = src.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = src[i];
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (opensRaw(src, i)) {
      const std::size_t open = src.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = src.find(close, open + 1);
      if (end == std::string::npos) break;
      out.push_back(src.substr(open + 1, end - open - 1));
      i = end + close.size();
    } else if (c == '"') {
      std::string lit;
      ++i;
      while (i < n && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < n) lit += src[i++];
        lit += src[i++];
      }
      out.push_back(std::move(lit));
      ++i;
    } else if (c == '\'' && !(i > 0 && isDigit(src[i - 1]))) {
      // A character literal (a quote after a digit separates digits).
      ++i;
      while (i < n && src[i] != '\'') {
        if (src[i] == '\\') ++i;
        ++i;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The literals of every source file of the system (not tests, test harnesses, fuzz targets
// or benchmarks), by path relative to the root.
const std::map<std::string, std::set<std::string>>& sourceLiterals() {
  static const std::map<std::string, std::set<std::string>> files = [] {
    std::map<std::string, std::set<std::string>> m;
    for (const char* dir : {"internal", "cmd"}) {
      for (const auto& e : fs::recursive_directory_iterator(kRoot / dir)) {
        if (!e.is_regular_file()) continue;
        const fs::path& p = e.path();
        const std::string name = p.filename().string();
        if (p.extension() != ".cpp" && p.extension() != ".h") continue;
        // Tests, their harnesses and benchmarks.
        if (name.find("_test") != std::string::npos || name.find("_bench") != std::string::npos) {
          continue;
        }
        const std::vector<std::string> lits = stringLiterals(readFile(p));
        m[fs::relative(p, kRoot).string()] = {lits.begin(), lits.end()};
      }
    }
    return m;
  }();
  return files;
}

// Files where a word of another kind, spelled the same, legitimately stands as a literal.
// Each entry names the word, the file and why.
const std::multimap<std::string_view, std::string_view> kElsewhere = {
    // A configuration key that happens to equal the close reason.
    {"idle_timeout", "internal/config/decode.cpp"},
    // Configuration keys of the same name as record keys.
    {"listeners", "internal/config/decode.cpp"},
    {"admin_listen", "internal/config/decode.cpp"},
    {"max_connections", "internal/config/decode.cpp"},
    {"mode", "internal/config/decode.cpp"},
    {"proxy_protocol", "internal/config/decode.cpp"},
};

struct table {
  const char* name;
  std::string home;  // the one file that spells the words
  std::vector<std::string_view> words;
};

std::vector<table> tables() {
  namespace n = observability::names;
  return {
      {"rejection reasons",
       "internal/reason/reason.h",
       {reason::kWords.begin(), reason::kWords.end()}},
      {"close reasons",
       "internal/reason/reason.h",
       {reason::kCloseWords.begin(), reason::kCloseWords.end()}},
      {"record keys", "internal/gateway/keys.h", {key::kAll.begin(), key::kAll.end()}},
      {"log messages", "internal/gateway/messages.h", {msg::kAll.begin(), msg::kAll.end()}},
      {"logging's own message", "internal/logging/logging.h", {logging::kRecordsDropped}},
      {"metric names",
       "internal/observability/metrics.h",
       {n::kConnectionsTotal,
        n::kActiveConnections,
        n::kBytesTotal,
        n::kRejectionsTotal,
        n::kBackendDialFailuresTotal,
        n::kConnectionDurationSeconds,
        n::kBackendDialDurationSeconds,
        n::kHeaderWaitSeconds,
        n::kHealthProbesTotal,
        n::kTrustedCidrs,
        n::kTrustedReloadsTotal,
        n::kTrustedLastReloadSuccessTimestampSeconds,
        n::kLogRecordsDroppedTotal,
        n::kBuildInfo,
        n::kProcessCpuSecondsTotal,
        n::kProcessOpenFds,
        n::kProcessMaxFds,
        n::kProcessResidentMemoryBytes,
        n::kProcessVirtualMemoryBytes,
        n::kProcessStartTimeSeconds}},
  };
}

TEST(Words, EachIsSpelledInItsTableAlone) {
  const auto& files = sourceLiterals();
  ASSERT_FALSE(files.empty()) << "no sources under " << kRoot;
  for (const table& t : tables()) {
    for (std::string_view w : t.words) {
      const std::string word(w);
      std::vector<std::string> where;
      for (const auto& [path, lits] : files) {
        if (lits.count(word) != 0) where.push_back(path);
      }
      // The allowed other spellings must still be there: a stale entry hides nothing.
      const auto [from, to] = kElsewhere.equal_range(w);
      for (auto it = from; it != to; ++it) {
        const auto at = std::find(where.begin(), where.end(), std::string(it->second));
        EXPECT_NE(at, where.end()) << t.name << ": \"" << word << "\" is allowed in " << it->second
                                   << ", which no longer spells it";
        if (at != where.end()) where.erase(at);
      }
      if (where != std::vector<std::string>{t.home}) {
        std::string found;
        for (const std::string& p : where) found += " " + p;
        ADD_FAILURE() << t.name << ": \"" << word << "\" must be spelled in " << t.home
                      << " alone, found in:" << (found.empty() ? " none" : found);
      }
    }
  }
}

// A constant added to a table's header but not to its list would escape the check above.
TEST(Words, TablesListEveryConstant) {
  const auto declared = [](const char* header) {
    const std::string text = readFile(kRoot / header);
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = text.find("inline constexpr std::string_view k", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(declared("internal/gateway/keys.h"), key::kAll.size());
  EXPECT_EQ(declared("internal/gateway/messages.h"), msg::kAll.size());
}

TEST(Words, LiteralsAreReadAsTheCompilerReadsThem) {
  const std::string src = R"src(
    // "in a comment"
    /* "in a block" */
    auto a = "plain";
    auto b = "esc\"aped";
    auto c = R"x(raw "inner")x";
    char d = '"';
    int e = 1'000'000;
    auto f = "after";
  )src";
  EXPECT_EQ(stringLiterals(src),
            (std::vector<std::string>{"plain", R"(esc\"aped)", R"(raw "inner")", "after"}));
}

}  // namespace
}  // namespace ferrox::gateway

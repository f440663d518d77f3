// A property check for fuzz targets: a broken property aborts with a message, which
// libFuzzer reports as a crash and saves the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ferrox::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, cond, detail.c_str());
  std::abort();
}

// Read sizes for a scripted source, one per input byte; 255 stands for "as much as the reader
// asks for".
inline std::vector<size_t> Chunks(const uint8_t* data, size_t n) {
  std::vector<size_t> chunks;
  for (size_t i = 0; i < n; ++i) chunks.push_back(data[i] == 255 ? SIZE_MAX : data[i]);
  return chunks;
}

}  // namespace ferrox::fuzz

// FUZZ_CHECK(cond, detail): `detail` is an expression giving a std::string, evaluated only
// when the property is broken.
#define FUZZ_CHECK(cond, detail)                                            \
  do {                                                                      \
    if (!(cond)) ::ferrox::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

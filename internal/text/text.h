// Small text helpers shared by the parsers and the writers.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace ferrox::text {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte (overlong forms, surrogates and values above U+10FFFF are invalid).
inline std::pair<int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  int32_t cp;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// How AppendEscaped writes the bytes that cannot stand as they are. Every style escapes the
// double quote and the backslash with a backslash.
enum class Escape : uint8_t {
  // Quoted text in messages: \a \b \f \n \r \t \v, \xNN for other ASCII controls, DEL and
  // invalid bytes, \uNNNN or \UNNNNNNNN for characters that do not print (C1 controls, format
  // and separator characters, private use, noncharacters).
  Quoted,
  // The contents of a JSON string: \n \r \t, \u00NN for other controls, \u2028 and \u2029
  // (line ends in JavaScript), U+FFFD for each invalid byte; DEL and the rest as they are.
  JSON,
  // A metrics label value: LF as \n and nothing else; bytes are not decoded.
  Label,
};

namespace detail {

// Whether AppendEscaped copies byte `c` unchanged without looking at its neighbours (bytes
// from 0x80 on start a character that Quoted and JSON decode first).
constexpr bool plainByte(unsigned char c, Escape style) {
  if (c == '"' || c == '\\' || c == '\n') return false;
  if (style == Escape::Label) return true;
  return c >= 0x20 && c < 0x80 && !(style == Escape::Quoted && c == 0x7F);
}

// Whether any of the eight bytes in `w` is not plainByte, tested all at once.
constexpr bool anyNotPlain(uint64_t w, Escape style) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t high = 0x8080808080808080;
  // Nonzero when some byte of `v` below 0x80 is less than `n` (n <= 0x80).
  auto below = [](uint64_t v, uint64_t n) { return (v - ones * n) & ~v & high; };
  uint64_t hit = below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1);
  if (style == Escape::Label) return (hit | below(w ^ (ones * '\n'), 1)) != 0;
  hit |= (w & high) | below(w, 0x20);
  if (style == Escape::Quoted) hit |= below(w ^ (ones * 0x7F), 1);
  return hit != 0;
}

// The length of the leading run of plainByte bytes, eight at a time while it lasts.
inline std::size_t plainBytes(std::string_view s, Escape style) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (anyNotPlain(w, style)) break;
  }
  while (i < s.size() && plainByte(static_cast<unsigned char>(s[i]), style)) ++i;
  return i;
}

void appendEscapedRest(std::string& out, std::string_view s, Escape style);

}  // namespace detail

// Appends `s` escaped in `style`, without surrounding quotes. Runs of bytes that need no
// escape are appended at once; text with none at all (most keys and values) takes the inline
// scan alone.
inline void AppendEscaped(std::string& out, std::string_view s, Escape style) {
  const std::size_t plain = detail::plainBytes(s, style);
  out.append(s.data(), plain);
  if (plain != s.size()) detail::appendEscapedRest(out, s.substr(plain), style);
}

// The length of the leading part of `s` that AppendEscaped would copy unchanged: s.size()
// when `s` needs no escape at all.
std::size_t PlainPrefix(std::string_view s, Escape style);

// Appends the decimal text of an integer without a temporary string.
template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace ferrox::text

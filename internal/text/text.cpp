#include "internal/text/text.h"

#include <array>

namespace ferrox::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// What a style does with each byte: copies it, decodes the character it starts, writes it in
// hex, or writes a backslash and the letter the table holds.
constexpr char kCopy = 0;
constexpr char kDecode = 1;
constexpr char kHexByte = 2;

using actionTable = std::array<char, 256>;

constexpr actionTable makeActions(Escape style) {
  actionTable t{};
  if (style != Escape::Label) {
    for (int c = 0; c < 0x20; ++c) t[c] = kHexByte;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kDecode;
    t['\t'] = 't';
    t['\r'] = 'r';
  }
  if (style == Escape::Quoted) {
    t[0x7F] = kHexByte;
    t['\a'] = 'a';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\v'] = 'v';
  }
  t['\n'] = 'n';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}

constexpr actionTable kActions[] = {makeActions(Escape::Quoted), makeActions(Escape::JSON),
                                    makeActions(Escape::Label)};

constexpr const actionTable& actions(Escape style) {
  return kActions[static_cast<std::size_t>(style)];
}

// Printable in the sense of quoting: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Format and separator characters and the C1 controls are escaped.
bool isPrint(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;
  if (cp == 0xA0 || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE ||
      cp >= 0xF0000) {
    return false;
  }
  return true;
}

// Whether a decoded character (cp >= 0x80, or -1 for an invalid byte) is copied unchanged.
template <Escape style>
bool plainRune(int32_t cp) {
  if (cp < 0) return false;
  if constexpr (style == Escape::Quoted) {
    return isPrint(cp);
  } else {
    return cp != 0x2028 && cp != 0x2029;
  }
}

template <Escape style>
void appendHexByte(std::string& out, unsigned char b) {
  if constexpr (style == Escape::Quoted) {
    const char esc[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    out.append(esc, sizeof esc);
  } else {
    const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    out.append(esc, sizeof esc);
  }
}

// Writes the escape of a character that plainRune refused; `b` is its first byte.
template <Escape style>
void appendRuneEscape(std::string& out, int32_t cp, unsigned char b) {
  if constexpr (style == Escape::Quoted) {
    if (cp < 0) return appendHexByte<style>(out, b);
    const int digits = cp <= 0xFFFF ? 4 : 8;
    out.append(cp <= 0xFFFF ? "\\u" : "\\U");
    for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(cp >> (4 * k)) & 0xF]);
  } else {
    if (cp < 0) {
      out.append(kReplacement);
    } else {
      // Only U+2028 and U+2029 reach here.
      const char esc[] = {'\\', 'u', '2', '0', '2', kHex[cp & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Returns where the first byte needing an escape starts in `s`, from `i` on; `len` is set to
// the length of that byte's character.
template <Escape style>
std::size_t skipPlain(std::string_view s, std::size_t i, const actionTable& t, int32_t& cp,
                      std::size_t& len) {
  const std::size_t n = s.size();
  while (i < n) {
    const char a = t[static_cast<unsigned char>(s[i])];
    if (a == kCopy) {
      ++i;
      continue;
    }
    if (a == kDecode) {
      auto [rune, runeLen] = DecodeRune(s, i);
      if (plainRune<style>(rune)) {
        i += runeLen;
        continue;
      }
      cp = rune;
      len = runeLen;
      return i;
    }
    len = 1;
    return i;
  }
  return n;
}

template <Escape style>
void appendEscaped(std::string& out, std::string_view s) {
  const actionTable& t = actions(style);
  std::size_t start = 0;
  for (;;) {
    int32_t cp = 0;
    std::size_t len = 1;
    const std::size_t i = skipPlain<style>(s, start, t, cp, len);
    out.append(s.data() + start, i - start);
    if (i == s.size()) return;
    const auto b = static_cast<unsigned char>(s[i]);
    const char a = t[b];
    if (a == kDecode) {
      appendRuneEscape<style>(out, cp, b);
    } else if (a == kHexByte) {
      appendHexByte<style>(out, b);
    } else {
      const char esc[] = {'\\', a};
      out.append(esc, sizeof esc);
    }
    start = i + len;
  }
}

template <Escape style>
std::size_t plainPrefix(std::string_view s) {
  int32_t cp = 0;
  std::size_t len = 1;
  return skipPlain<style>(s, 0, actions(style), cp, len);
}

}  // namespace

void detail::appendEscapedRest(std::string& out, std::string_view s, Escape style) {
  switch (style) {
    case Escape::Quoted:
      return appendEscaped<Escape::Quoted>(out, s);
    case Escape::JSON:
      return appendEscaped<Escape::JSON>(out, s);
    case Escape::Label:
      return appendEscaped<Escape::Label>(out, s);
  }
}

std::size_t PlainPrefix(std::string_view s, Escape style) {
  switch (style) {
    case Escape::Quoted:
      return plainPrefix<Escape::Quoted>(s);
    case Escape::JSON:
      return plainPrefix<Escape::JSON>(s);
    case Escape::Label:
      return plainPrefix<Escape::Label>(s);
  }
  return 0;
}

}  // namespace ferrox::text

// Strict JSON decoding of the configuration file, and Load.
//
// A small decoder of our own rather than a DOM library: the file's rules (document-order
// duplicate keys merged onto earlier values, integer literals told apart from other
// numbers, out-of-range numbers as type mismatches, lone surrogates and invalid UTF-8
// replaced by U+FFFD, case-folded keys, a fixed order of error precedence) are easier to
// get exact here. Decoding runs in two passes: an iterative syntax scan of the first value,
// then a schema-driven pass over text known to be well formed, whose recursion is bounded
// by the schema's depth.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "internal/text/text.h"

namespace ferrox::config {

namespace {

// Deeper nesting is refused as a syntax fault; the scan itself keeps its own stack.
constexpr size_t kMaxDepth = 10000;

// Form feed, vertical tab, NUL and non-ASCII spaces are not white space here, so between tokens
// they reach the scanner as invalid characters.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns s.size() when only white space is left. The scanner tests for that before it indexes;
// the reader need not, because its text is known to be complete.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// ---- pass 1: syntax ----

enum class scanStatus { ok, eof, fault };

// eof means that nothing but white space followed the start position; a value that was begun and
// cut short is a fault. The callers rely on the difference: Decode turns eof into its own message,
// and ensureJSONEOF takes it as success.
struct scanOutcome {
  scanStatus status;
  size_t end = 0;  // just past the value when ok
  errors::Error err;
};

// Takes an unsigned char so that bytes from 0x80 up print as two hex digits; a negative char would
// be sign-extended by the conversion to int. A NUL byte comes out as '\x00'.
std::string describeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[16];
  std::snprintf(buf, sizeof(buf), "'\\x%02x'", c);
  return buf;
}

// The bool helpers share i_, the read position, and done_, the last failure. Those that return
// false have already stored the failure in done_, so scan() can hand it straight back; digits() is
// the exception and leaves the report to its caller.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  // Scans one value starting at pos (after white space).
  scanOutcome scan(size_t pos) {
    i_ = skipSpace(s_, pos);
    if (i_ == s_.size()) return {scanStatus::eof, i_, {}};
    // Holds the opening bracket of each container still open. Its top decides whether a comma must
    // be followed by a key or by a value, and which closing bracket fits.
    std::vector<char> stack;
    // True where the grammar demands a value, false just after one has ended. A closed container
    // counts as an ended value, so both cases meet in the second half of the loop.
    bool needValue = true;
    for (;;) {
      if (needValue) {
        i_ = skipSpace(s_, i_);
        if (i_ == s_.size()) return truncated();
        char c = s_[i_];
        if (c == '{' || c == '[') {
          // Tested before the push, so 10000 open containers are accepted and the next opening
          // bracket is refused, with i_ still on it for the message.
          if (stack.size() >= kMaxDepth) return fault("exceeding the maximum nesting depth");
          stack.push_back(c);
          ++i_;
          i_ = skipSpace(s_, i_);
          if (i_ == s_.size()) return truncated();
          // The only place where a closing bracket may directly follow an opening one. After a
          // comma the loop asks for a key or a value instead, which is why [1,] and {"a":1,} are
          // faults.
          if (s_[i_] == (c == '{' ? '}' : ']')) {
            stack.pop_back();
            ++i_;
            needValue = false;
          } else if (c == '{' && !key()) {
            return done_;
          }
          // needValue is still true for a container that is not empty: what comes next is an
          // array's first element or the value behind the first key's colon.
          continue;
        }
        if (!scalar()) return done_;
        needValue = false;
        continue;
      }
      // Stops right behind the value without looking at what follows, so "{} 5" gives an end of 2
      // and the caller judges the rest.
      if (stack.empty()) return {scanStatus::ok, i_, {}};
      i_ = skipSpace(s_, i_);
      if (i_ == s_.size()) return truncated();
      char c = s_[i_];
      if (stack.back() == '{') {
        if (c == ',') {
          ++i_;
          if (!key()) return done_;
          needValue = true;
        } else if (c == '}') {
          stack.pop_back();
          ++i_;
        } else {
          return fault("after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++i_;
          needValue = true;
        } else if (c == ']') {
          stack.pop_back();
          ++i_;
        } else {
          return fault("after array element");
        }
      }
    }
  }

 private:
  // Used when the input ends inside a value. The message carries no offset, as the place is the
  // end of the input.
  scanOutcome truncated() {
    done_ = {scanStatus::fault, i_, errors::New("unexpected end of JSON input")};
    return done_;
  }
  // Needs i_ to be inside the input, since it quotes the byte there. The offset counts bytes from
  // 0 over the whole input, also when the scan began at a later position.
  scanOutcome fault(std::string_view context) {
    done_ = {scanStatus::fault, i_,
             errors::New("invalid character " + describeChar(static_cast<unsigned char>(s_[i_])) +
                         " " + std::string(context) + " at offset " + std::to_string(i_))};
    return done_;
  }
  // Picks between the two reports by whether any input is left, and returns false in both cases so
  // that callers can write "return fail(...)".
  bool fail(std::string_view context) {
    if (i_ == s_.size()) {
      truncated();
    } else {
      fault(context);
    }
    return false;
  }

  // An object key and its colon.
  bool key() {
    i_ = skipSpace(s_, i_);
    if (i_ == s_.size() || s_[i_] != '"') return fail("looking for beginning of object key string");
    if (!string()) return false;
    i_ = skipSpace(s_, i_);
    if (i_ == s_.size() || s_[i_] != ':') return fail("after object key");
    ++i_;
    return true;
  }

  // Expects i_ on the first character of the value; scan() has skipped the white space and ruled
  // out the end of input.
  bool scalar() {
    char c = s_[i_];
    switch (c) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return fail("looking for beginning of value");
    }
  }

  // Compares only the letters of the word. In "truex" the word passes, and scan() then meets the x
  // where a comma, a closing bracket or the trailer belongs.
  bool literal(std::string_view word) {
    for (char w : word) {
      if (i_ == s_.size() || s_[i_] != w) return fail("in literal " + std::string(word));
      ++i_;
    }
    return true;
  }

  // Wants at least one digit. It records no failure, so each caller adds the context that fits,
  // such as a missing digit after the decimal point.
  bool digits() {
    if (i_ == s_.size() || !isDigit(s_[i_])) return false;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return true;
  }

  bool number() {
    if (s_[i_] == '-') ++i_;
    // A leading zero ends the integer part at once. In 01 the 1 is left unread, and inside a
    // container scan() then refuses it as a character after the value.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("after decimal point in numeric literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("in exponent of numeric literal");
    }
    return true;
  }

  bool string() {
    ++i_;  // opening quote
    for (;;) {
      // The empty context is not shown: at the end of input fail() reports the truncation and
      // ignores its argument.
      if (i_ == s_.size()) return fail("");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control characters must be written as escapes. Bytes from 0x80 up pass unchecked here,
      // since readString() deals with malformed UTF-8 by replacement.
      if (c < 0x20) return fail("in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ == s_.size()) return fail("");
      switch (s_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          // Any four hex digits will do at this stage; whether surrogates form a pair is settled
          // in readString().
          for (int k = 0; k < 4; ++k) {
            if (i_ == s_.size() || !isHex(s_[i_])) {
              return fail("in \\u hexadecimal character escape");
            }
            ++i_;
          }
          break;
        default:
          return fail("in string escape code");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  scanOutcome done_{scanStatus::fault, 0, {}};
};

// ---- pass 2: decoding text already known to be well formed ----

enum class kind { object, array, string, number, boolean, null };

// Writes cp as one to four bytes: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9. It does not check
// for surrogates or values above 0x10FFFF; readString() passes neither.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Indexes its text without bounds checks, so it may only be given a value the scanner has
// accepted. Decoders must consume exactly one value for each member or element, or nextMember()
// and nextElement() would start in the wrong place.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  // Skips white space but not the value, so it may be called repeatedly. The first character
  // settles the kind, and whatever matches no case must be a number.
  kind peek() {
    i_ = skipSpace(s_, i_);
    switch (s_[i_]) {
      case '{':
        return kind::object;
      case '[':
        return kind::array;
      case '"':
        return kind::string;
      case 't':
      case 'f':
        return kind::boolean;
      case 'n':
        return kind::null;
      default:
        return kind::number;
    }
  }

  // The literal or number at the current position, not consumed.
  std::string_view peekToken() {
    i_ = skipSpace(s_, i_);
    // Meant for numbers, true, false and null only: it runs to the next white space, comma or
    // closing bracket, or to the end of the text for a value at top level.
    size_t j = i_;
    while (j < s_.size() && !isSpace(s_[j]) && s_[j] != ',' && s_[j] != ']' && s_[j] != '}') ++j;
    return s_.substr(i_, j - i_);
  }

  std::string_view readToken() {
    std::string_view t = peekToken();
    i_ += t.size();
    return t;
  }

  std::string readString() {
    i_ = skipSpace(s_, i_);
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') {
        // A negative code point marks bytes that form no valid sequence. Valid text is copied byte
        // for byte, and in both cases the position moves on by n.
        auto [cp, n] = text::DecodeRune(s_, i_);
        if (cp < 0) {
          appendUTF8(out, kReplacement);
        } else {
          out.append(s_.substr(i_, n));
        }
        i_ += n;
        continue;
      }
      // A backslash has a character behind it, because the scan accepted the escape; the four
      // digits read by hex4() are certain for the same reason.
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = hex4(i_);
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Only a high surrogate directly followed by an escaped low one makes a pair;
            // anything else is replaced and the following escape is read on its own.
            if (cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              uint32_t lo = hex4(i_ + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                appendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                i_ += 6;
                break;
              }
            }
            cp = kReplacement;
          }
          appendUTF8(out, cp);
          break;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
      }
    }
  }

  // Leaves the position just past the value, whatever its kind, which is what keeps decoding in
  // step after an unknown key or a mismatch.
  void skipValue() {
    i_ = skipSpace(s_, i_);
    char c = s_[i_];
    if (c == '"') {
      skipString();
      return;
    }
    if (c != '{' && c != '[') {
      readToken();
      return;
    }
    // Iterative, so that a deeply nested unknown value costs no stack.
    size_t depth = 0;
    // The first turn counts the opening bracket, so the condition is tested only once depth is at
    // least 1. Brackets need no matching by kind, as the scan has done that.
    do {
      c = s_[i_];
      if (c == '"') {
        // Strings are jumped whole, since brackets inside them must not change the depth.
        skipString();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i_;
    } while (depth > 0);
  }

  // Must be called once, before the first nextMember() or nextElement(), to consume the opening
  // bracket.
  void beginContainer() {
    i_ = skipSpace(s_, i_);
    ++i_;
  }

  // Steps to the next member of an object; false (with the '}' consumed) at its end.
  bool nextMember(std::string& key) {
    i_ = skipSpace(s_, i_);
    if (s_[i_] == '}') {
      ++i_;
      return false;
    }
    // The first member has no comma in front of it. A comma is surely followed by another member,
    // as the scan refuses a trailing one.
    if (s_[i_] == ',') ++i_;
    key = readString();
    i_ = skipSpace(s_, i_);
    ++i_;  // ':'
    return true;
  }

  // Steps to the next element of an array; false (with the ']' consumed) at its end.
  bool nextElement() {
    i_ = skipSpace(s_, i_);
    if (s_[i_] == ']') {
      ++i_;
      return false;
    }
    if (s_[i_] == ',') ++i_;
    return true;
  }

 private:
  // Expects four hex digits at that position; anything else would give a meaningless number rather
  // than an error.
  uint32_t hex4(size_t at) const {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char h = s_[at + k];
      uint32_t d = isDigit(h)               ? static_cast<uint32_t>(h - '0')
                   : (h >= 'a' && h <= 'f') ? static_cast<uint32_t>(h - 'a' + 10)
                                            : static_cast<uint32_t>(h - 'A' + 10);
      v = v * 16 + d;
    }
    return v;
  }

  void skipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Keys match field names without regard to case: ASCII letters, plus the two non-ASCII
// letters whose simple case folding lands on an ASCII one (U+017F long s, U+212A Kelvin).
std::string foldKey(std::string_view key) {
  std::string out;
  // Enough for any result, since no branch writes more bytes than it reads.
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      // The loop's own increment covers the letter's first byte, so only the remaining ones are
      // added here and below.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Collects the first unknown key or type mismatch; decoding goes on past them.
struct decodeState {
  errors::Error soft;
  // Later calls have no effect, so document order decides which problem is reported. Decode()
  // looks at it only after decoding has ended without a returned error.
  void note(errors::Error e) {
    if (!soft) soft = std::move(e);
  }
};

// Reads the value at the current position without consuming it. Numbers are quoted as written, so
// 5.12e2 is not shown as 512.
std::string describe(reader& r) {
  switch (r.peek()) {
    case kind::object:
      return "object";
    case kind::array:
      return "array";
    case kind::string:
      return "string";
    case kind::boolean:
      return "bool";
    case kind::null:
      return "null";
    case kind::number:
      break;
  }
  return "number " + std::string(r.peekToken());
}

errors::Error mismatchError(reader& r, std::string_view target, std::string_view type) {
  return errors::New("json: cannot unmarshal " + describe(r) + " into " + std::string(target) +
                     " of type " + std::string(type));
}

// Notes a type mismatch and skips the value.
void mismatch(reader& r, decodeState& st, std::string_view path, std::string_view type) {
  // The message must be built first, because it describes the value that skipValue() then passes
  // over.
  st.note(mismatchError(r, path, type));
  r.skipValue();
}

// Takes the key as decoded but not folded, so the message shows the letter case used in the file.
void unknownField(reader& r, decodeState& st, std::string_view key) {
  st.note(errors::New("json: unknown field " + errors::Quote(key)));
  r.skipValue();
}

// Null keeps the present value: "mode": "relay" followed by "mode": null stays relay. On a
// mismatch out is left alone too.
void decodeText(reader& r, decodeState& st, std::string_view path, std::string& out) {
  switch (r.peek()) {
    case kind::string:
      out = r.readString();
      return;
    case kind::null:
      r.skipValue();
      return;
    default:
      mismatch(r, st, path, "string");
  }
}

void decodeInt(reader& r, decodeState& st, std::string_view path, int64_t& out) {
  kind k = r.peek();
  if (k == kind::null) {
    r.skipValue();
    return;
  }
  if (k == kind::number) {
    std::string_view t = r.peekToken();
    // Parsed into a local so that out changes only on success. For 512.0 from_chars stops at the
    // point, short of the token's end; for 9223372036854775808 it reports an overflow.
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Fractions, exponents and values beyond 64 bits are mismatches, not syntax faults.
    if (ec == std::errc() && end == t.data() + t.size()) {
      out = v;
      // The token is consumed only now; on the mismatch path it must still be there to be quoted
      // and skipped.
      r.readToken();
      return;
    }
  }
  mismatch(r, st, path, "int64");
}

void decodeBool(reader& r, decodeState& st, std::string_view path, bool& out) {
  switch (r.peek()) {
    case kind::boolean:
      out = r.readToken() == "true";
      return;
    case kind::null:
      r.skipValue();
      return;
    default:
      mismatch(r, st, path, "bool");
  }
}

// A list: null empties it; the elements of an array are decoded onto those at the same
// position, and the list takes the array's length.
template <typename T, typename Elem>
errors::Error decodeList(reader& r, decodeState& st, const std::string& path, std::vector<T>& out,
                         Elem elem) {
  kind k = r.peek();
  if (k == kind::null) {
    r.skipValue();
    out.clear();
    return {};
  }
  if (k != kind::array) {
    mismatch(r, st, path, "array");
    return {};
  }
  r.beginContainer();
  size_t n = 0;
  while (r.nextElement()) {
    // Elements left by an earlier occurrence of the key are reused rather than reset, so a field
    // they hold survives when the new element does not mention it.
    if (n == out.size()) out.emplace_back();
    // An error leaves the reader in the middle of the array and the list untrimmed, so it has to
    // travel up and end the decoding.
    if (auto err = elem(out[n], path + "[" + std::to_string(n) + "]"); err) return err;
    ++n;
  }
  // Drops what an earlier, longer occurrence left behind: ["x","y","z"] followed by ["w"] ends
  // with n = 1. A later, longer array then starts those places afresh.
  out.resize(n);
  return {};
}

// An object: null leaves the record as it is; each member goes to `member` with its folded
// key, in document order.
template <typename Member>
errors::Error decodeObject(reader& r, decodeState& st, std::string_view path, Member member) {
  kind k = r.peek();
  if (k == kind::null) {
    r.skipValue();
    return {};
  }
  if (k != kind::object) {
    mismatch(r, st, path, "object");
    return {};
  }
  r.beginContainer();
  std::string key;
  while (r.nextMember(key)) {
    // The folded key is for matching and the plain one for messages. The callback has to consume
    // the member's value, also when it does not know the key.
    if (auto err = member(foldKey(key), key); err) return err;
  }
  return {};
}

// The text of a JSON string, or of null, for the types whose own decoding refuses anything
// else; `wrongType` is the message for other values.
errors::Error decodeTextOrNull(reader& r, std::string& text, std::string_view wrongType) {
  kind k = r.peek();
  if (k == kind::string) {
    text = r.readString();
    return {};
  }
  if (k == kind::null) {
    r.skipValue();
    // The empty text goes on to the caller's parser, which decides what null means for its type.
    text.clear();
    return {};
  }
  errors::Error cause = mismatchError(r, "value", "string");
  r.skipValue();
  return errors::Wrap(wrongType, cause);
}

// Failures are returned instead of noted, so they end decoding at once and outrank any unknown key
// or mismatch met before. out is written only after the text has parsed.
errors::Error decodeDuration(reader& r, Duration& out) {
  std::string text;
  if (auto err = decodeTextOrNull(r, text, "duration must be a string"); err) return err;
  auto d = ParseDuration(text);
  if (!d) return errors::Wrap("invalid duration " + errors::Quote(text), d.error());
  out = *d;
  return {};
}

errors::Error decodePortRange(reader& r, PortRange& out) {
  std::string text;
  if (auto err = decodeTextOrNull(r, text, "port range must be a string"); err) return err;
  auto p = ParsePortRange(text);
  // Passed on without a prefix, unlike a duration's error, as the parser's message already quotes
  // the range.
  if (!p) return p.error();
  out = *p;
  return {};
}

errors::Error decodeTextList(reader& r, decodeState& st, const std::string& path,
                             std::vector<std::string>& out) {
  return decodeList(r, st, path, out, [&](std::string& s, const std::string& elemPath) {
    decodeText(r, st, elemPath, s);
    // Bad elements are only noted, so the list is always read to its end.
    return errors::Error();
  });
}

errors::Error decodeTransparent(reader& r, decodeState& st, TransparentConfig& t) {
  return decodeObject(r, st, "transparent", [&](const std::string& k, std::string_view key) {
    if (k == "socket_mark") {
      decodeInt(r, st, "transparent.socket_mark", t.SocketMark);
    } else if (k == "route_table") {
      decodeInt(r, st, "transparent.route_table", t.RouteTable);
    } else if (k == "rule_priority") {
      decodeInt(r, st, "transparent.rule_priority", t.RulePriority);
    } else {
      unknownField(r, st, key);
    }
    return errors::Error();
  });
}

errors::Error decodeListener(reader& r, decodeState& st, const std::string& path,
                             ListenerConfig& l) {
  return decodeObject(r, st, path, [&](const std::string& k, std::string_view key) {
    // Built from the folded key, so messages name a field in lower case however the file spells
    // it.
    std::string field = path + "." + k;
    if (k == "name") {
      decodeText(r, st, field, l.Name);
    } else if (k == "listen") {
      decodeText(r, st, field, l.Listen);
    } else if (k == "backend") {
      decodeText(r, st, field, l.Backend);
    } else if (k == "allowed_destination_ports") {
      return decodeList(r, st, field, l.AllowedDestinationPorts,
                        [&](PortRange& p, const std::string&) { return decodePortRange(r, p); });
    } else if (k == "require_original_destination_port") {
      decodeBool(r, st, field, l.RequireOriginalDestinationPort);
    } else if (k == "missing_proxy_policy") {
      decodeText(r, st, field, l.MissingProxyPolicy);
    } else if (k == "address_family") {
      decodeText(r, st, field, l.AddressFamily);
    } else if (k == "proxy_protocol") {
      // Null makes the list absent again; an array, even an empty one, counts as given.
      const kind given = r.peek();
      auto err = decodeTextList(r, st, field, l.ProxyProtocol);
      // For a value of any other kind both the list and the flag stay as they were, and the
      // mismatch has been noted.
      if (given == kind::array) l.ProxyProtocolListed = true;
      if (given == kind::null) l.ProxyProtocolListed = false;
      return err;
    } else if (k == "health_probes") {
      decodeBool(r, st, field, l.HealthProbes);
    } else if (k == "backend_address") {
      decodeText(r, st, field, l.BackendAddress);
    } else if (k == "backend_proxy_protocol") {
      decodeText(r, st, field, l.BackendProxyProtocol);
    } else {
      unknownField(r, st, key);
    }
    return errors::Error();
  });
}

errors::Error decodeConfig(reader& r, decodeState& st, Config& c) {
  return decodeObject(r, st, "config", [&](const std::string& k, std::string_view key) {
    if (k == "schema_version") {
      decodeInt(r, st, k, c.SchemaVersion);
    } else if (k == "mode") {
      decodeText(r, st, k, c.Mode);
    } else if (k == "allowed_origin_cidrs") {
      return decodeTextList(r, st, k, c.AllowedOriginCIDRs);
    } else if (k == "trusted_proxy_cidrs_file") {
      decodeText(r, st, k, c.TrustedProxyCIDRsFile);
    } else if (k == "allowed_proxy_destinations") {
      return decodeTextList(r, st, k, c.AllowedProxyDestinations);
    } else if (k == "proxy_header_timeout") {
      return decodeDuration(r, c.ProxyHeaderTimeout);
    } else if (k == "backend_dial_timeout") {
      return decodeDuration(r, c.BackendDialTimeout);
    } else if (k == "shutdown_grace") {
      return decodeDuration(r, c.ShutdownGrace);
    } else if (k == "max_connections") {
      decodeInt(r, st, k, c.MaxConnections);
    } else if (k == "transparent") {
      return decodeTransparent(r, st, c.Transparent);
    } else if (k == "listeners") {
      return decodeList(r, st, k, c.Listeners, [&](ListenerConfig& l, const std::string& p) {
        return decodeListener(r, st, p, l);
      });
    } else if (k == "admin_listen") {
      decodeText(r, st, k, c.AdminListen);
    } else if (k == "idle_timeout") {
      return decodeDuration(r, c.IdleTimeout);
    } else if (k == "reload_drain_timeout") {
      // Decoded into a copy, so the optional is set only when a duration was really read; a failed
      // one leaves it as it was.
      Duration d = c.ReloadDrainTimeout.value_or(Duration{});
      auto err = decodeDuration(r, d);
      if (!err) c.ReloadDrainTimeout = d;
      return err;
    } else {
      unknownField(r, st, key);
    }
    return errors::Error();
  });
}

errors::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Wrap("open " + path, errors::FromErrno(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      return errors::Wrap("read " + path, errors::FromErrno(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// pos must lie just past the first value. The same scanner reads on from there: "{} null x" counts
// as multiple values, because the scan stops after null and never sees the x.
errors::Error ensureJSONEOF(std::string_view bytes, size_t pos) {
  scanOutcome next = scanner(bytes).scan(pos);
  switch (next.status) {
    case scanStatus::eof:
      return {};
    case scanStatus::fault:
      return errors::Wrap("decode config trailer", next.err);
    case scanStatus::ok:
      break;
  }
  return errors::New("decode config: multiple JSON values");
}

// Writes straight into out, onto whatever it already holds, and does not undo this on failure:
// fields decoded before the error keep their new values.
errors::Error Decode(std::string_view bytes, Config& out) {
  scanOutcome first = scanner(bytes).scan(0);
  if (first.status == scanStatus::eof) {
    return errors::Wrap("decode config", errors::New("no JSON value before end of input"));
  }
  if (first.status == scanStatus::fault) return errors::Wrap("decode config", first.err);

  // Cut at the end of the first value, so the unchecked reader cannot run into the trailer.
  reader r(bytes.substr(0, first.end));
  decodeState st;
  // The order of these three checks sets the precedence: a returned error, then the first noted
  // one, and only then the trailer.
  if (auto err = decodeConfig(r, st, out); err) return errors::Wrap("decode config", err);
  if (st.soft) return errors::Wrap("decode config", st.soft);
  return ensureJSONEOF(bytes, first.end);
}

errors::Result<Config> Load(const std::string& path) {
  auto data = readFile(path);
  if (!data) return errors::Wrap("read config", data.error());
  Config cfg;
  // Neither this error nor the one from validation gets a prefix here; Decode() has already added
  // its own.
  if (auto err = Decode(*data, cfg); err) return err;
  if (auto err = cfg.ValidateStatic(); err) return err;
  return cfg;
}

}  // namespace ferrox::config

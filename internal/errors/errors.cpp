#include "internal/errors/errors.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "internal/text/text.h"

namespace ferrox::errors {

namespace {
const std::string kEmpty;
}

const std::string& Error::Message() const {
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const {
  return node_ ? Error(node_->cause) : Error();
}

std::error_code Error::Code() const {
  return node_ ? node_->code : std::error_code();
}

Error New(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, {}}));
}

Error WithCause(std::string message, const Error& cause) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), cause.node_, {}}));
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(msg), cause);
}

std::string LowerFirst(std::string s) {
  // Only the first letter: system texts such as "Connection reset by peer" keep the rest.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error FromCode(std::error_code ec, std::string_view message) {
  std::string msg = message.empty() ? LowerFirst(ec.message()) : std::string(message);
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), nullptr, ec}));
}

Error FromErrno(int err) {
  return FromCode(std::error_code(err, std::generic_category()));
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Same(target)) return true;
  }
  return false;
}

std::error_code SystemCode(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Code()) return e.Code();
  }
  return {};
}

const Error& ErrEOF() {
  static const Error e = New("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = New("use of closed network connection");
  return e;
}

}  // namespace ferrox::errors

namespace ferrox::errors {

namespace {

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

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = text::DecodeRune(s, i);
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x").push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (isPrint(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out.append("\\x").push_back(hex[cp >> 4]);
          out.push_back(hex[cp & 15]);
        } else {
          int digits = cp <= 0xFFFF ? 4 : 8;
          out.append(cp <= 0xFFFF ? "\\u" : "\\U");
          for (int k = digits - 1; k >= 0; --k) out.push_back(hex[(cp >> (4 * k)) & 15]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace ferrox::errors

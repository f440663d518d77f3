/*
 * Builds immutable, shared error nodes and walks their cause chains. New, WithCause and FromCode
 * each allocate a node; Wrap goes through WithCause, and FromErrno through FromCode. The message
 * is composed when the node is made, so reading it walks nothing, while Is and SystemCode follow
 * the causes from the outermost error inwards.
 */
#include "internal/errors/errors.h"

#include "internal/text/text.h"

namespace ferrox::errors {

namespace {
// Message() returns a reference, so none needs a string that outlives the call.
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

// An upper-case second letter blocks the change: "EOF" stays, "Connection refused" becomes
// "connection refused".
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

// Is(Error(), Error()) is false although Same() is true: the loop ends before none is compared.
bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Same(target)) return true;
  }
  return false;
}

std::error_code SystemCode(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    // A code of value 0 tests false and is passed over.
    if (e.Code()) return e.Code();
  }
  return {};
}

const Error& ErrEOF() {
  // Built once, so each call yields the same node for Is() to match.
  static const Error e = New("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = New("use of closed network connection");
  return e;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  text::AppendEscaped(out, s, text::Escape::Quoted);
  out.push_back('"');
  return out;
}

}  // namespace ferrox::errors

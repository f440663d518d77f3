// Error values: a message, at most one cause, and identity for sentinels.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace ferrox::errors {

// Error is either "none" (default-constructed, false in a boolean context) or an immutable
// node that is cheap to copy. Sentinels are compared by node identity.
class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }

  // The full message, causes included. Empty for none.
  const std::string& Message() const;
  // The wrapped cause, or none.
  Error Cause() const;
  // The system error this error was made from, if any (also looked up through the chain by
  // SystemCode()).
  std::error_code Code() const;

  // Identity comparison: true when both are the same node (or both none).
  bool Same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error WithCause(std::string message, const Error& cause);
  friend Error FromCode(std::error_code ec, std::string_view message);
};

// A plain error with the given message.
Error New(std::string message);
// An error whose message is given whole and whose cause is `cause` (for formats such as
// "%w: invalid source IP" where the cause's message is not at the front).
Error WithCause(std::string message, const Error& cause);
// "context: cause".
Error Wrap(std::string_view context, const Error& cause);
// An error for a system error code; the message is the system's text in lower case unless
// `message` is given.
Error FromCode(std::error_code ec, std::string_view message = {});
Error FromErrno(int err);

// True when `err` or any error in its cause chain is `target` (by identity).
bool Is(const Error& err, const Error& target);
// The first system error code found along the chain, or an empty code.
std::error_code SystemCode(const Error& err);

// Lower-cases the first letter of a system message ("Connection refused" -> "connection
// refused") so that messages follow the house convention.
std::string LowerFirst(std::string s);

// Double-quotes a text for a message: \" and \\ escaped, \a \b \f \n \r \t \v, other
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN,
// printable non-ASCII characters kept.
std::string Quote(std::string_view s);

// Sentinels shared across packages.
// The end of a byte stream.
const Error& ErrEOF();
// An operation on a socket that this process has already closed.
const Error& ErrClosed();

// Result<T>: a value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; none when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ferrox::errors

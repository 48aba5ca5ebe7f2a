// Errors are values: an Error carries its full message and the set of kinds
// it wraps. Callers test kinds with Is(), never message texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik {

// ErrorKind is one shared error value identified by its message. Declare each
// kind once as an inline constant; identity is the object, so two kinds with
// the same text are still different kinds.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view message) : message_(message) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view message() const { return message_; }

 private:
  std::string_view message_;
};

class Error {
 public:
  // A plain error without a kind.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The kind itself as an error: its message, carrying the kind.
  Error(const ErrorKind& kind) : message_(kind.message()), kinds_{&kind} {}  // NOLINT(implicit)

  const std::string& message() const { return message_; }
  // True when this error is, or wraps, the kind.
  bool Is(const ErrorKind& kind) const;
  const std::vector<const ErrorKind*>& kinds() const { return kinds_; }

  // Adds the kinds of another error to this one (used by wrapping).
  void AddKindsOf(const Error& inner);
  void AddKind(const ErrorKind& kind);

 private:
  std::string message_;
  std::vector<const ErrorKind*> kinds_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for the failing side of a Result or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(std::string(message)));
}

inline Status Ok() { return {}; }

// ErrnoText is the system's message for an errno value, starting in lower
// case like every other message ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace tavik

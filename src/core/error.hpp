#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace veltro {

// An error value: its full text, and optionally the error it was made from.
// Wrap mirrors "context: %w": the text is the context followed by the cause's
// text, and the cause stays reachable for callers that inspect it.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Text is the whole message, cause included (e.g. "find port \"A\": " +
  // cause.Text()); the cause is kept alongside it.
  static Error Wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // "prefix" + cause's text, keeping the cause.
  static Error WithContext(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += cause.Text();
    return Wrap(std::move(text), std::move(cause));
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation that returns an error or nothing.
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace veltro

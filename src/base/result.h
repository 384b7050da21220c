// The result of an operation that can fail in a way the user sees: a value, or a message text.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessway {

// A failure that reaches the user as a plain, fixed English text, never as a code.
struct MessageError {
  std::string text;
  bool operator==(const MessageError&) const = default;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(MessageError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, MessageError> state_;
};

// Success with nothing to carry, or a message text.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(MessageError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->text; }

 private:
  std::optional<MessageError> error_;
};

}  // namespace tessway

// The one error type of the system and the Result that carries it.
// No exception crosses a module boundary: fallible calls return Result<T>.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qm {

class QuillmoteBotError {
 public:
  // Variant order is part of the contract (index 0 to 5).
  enum class Kind : std::uint8_t { Config, Http, Serialization, Runtime, SecurityPolicy, SecurityStorage };

  QuillmoteBotError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static QuillmoteBotError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static QuillmoteBotError http(std::string m) { return {Kind::Http, std::move(m)}; }
  static QuillmoteBotError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static QuillmoteBotError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
  static QuillmoteBotError security_policy(std::string m) { return {Kind::SecurityPolicy, std::move(m)}; }
  static QuillmoteBotError security_storage(std::string m) { return {Kind::SecurityStorage, std::move(m)}; }
  // A runtime error that refuses the request by its receiver's own rules (an
  // argument it does not accept, a record that is not there or is another
  // user's): nothing failed, and a corrected request may pass. Shown and
  // compared as any runtime error.
  static QuillmoteBotError refusal(std::string m) {
    QuillmoteBotError e{Kind::Runtime, std::move(m)};
    e.refusal_ = true;
    return e;
  }

  // A runtime error of the daemon's own storage: a database file that does
  // not read (a damaged page, not a database), cannot be written (a full
  // disk, no permission) or cannot be opened. The request was not at fault.
  // Shown and compared as any runtime error.
  static QuillmoteBotError storage(std::string m) {
    QuillmoteBotError e{Kind::Runtime, std::move(m)};
    e.storage_ = true;
    return e;
  }

  // A runtime error with another's message, still a storage failure if that was one.
  static QuillmoteBotError runtime_from(const QuillmoteBotError& cause) {
    QuillmoteBotError e{Kind::Runtime, cause.message_};
    e.storage_ = cause.storage_;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool is_refusal() const { return refusal_; }
  bool is_storage_failure() const { return storage_; }

  // Work the failed request did stays done (records written, messages
  // sent): repeating the request whole would do it twice.
  QuillmoteBotError& mark_work_done() {
    work_done_ = true;
    return *this;
  }
  bool work_done() const { return work_done_; }

  // "runtime error: " + message, and so on per kind.
  std::string display() const;
  // Developer form: Runtime("message") with the usual string escapes.
  std::string debug() const;

  bool operator==(const QuillmoteBotError& o) const { return kind_ == o.kind_ && message_ == o.message_; }

 private:
  Kind kind_;
  std::string message_;
  bool refusal_ = false;
  bool storage_ = false;
  bool work_done_ = false;
};

using Error = QuillmoteBotError;

const char* kind_name(Error::Kind kind);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value: a reference into a temporary Result would dangle past the
  // full expression (a range-for over `f().value()`).
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }

 private:
  Error error_{Error::Kind::Runtime, {}};
  bool failed_ = false;
};

}  // namespace qm

// Yields the value of a Result or returns its error from the enclosing
// function: `auto row = QM_TRY(store.get(id));`
// Keep it out of braced initializers (`json{{"k", QM_TRY(...)}}`, `Aggregate{a, QM_TRY(...)}`):
// when it returns from there, GCC does not destroy the elements already built, and they leak.
#define QM_TRY(expr)                                   \
  ({                                                   \
    auto&& qm_try_result_ = (expr);                    \
    if (!qm_try_result_.ok()) {                        \
      return std::move(qm_try_result_).error();        \
    }                                                  \
    std::move(qm_try_result_).value();                 \
  })

#pragma once

// The one result of a call that can fail: a value, or the one line of text
// that says why there is none (already fit for the log or a user). Failures
// are values, never exceptions, and no library ends the process over one:
// only the program's entry decides that.
//
//   Expected<Key> load(...);            return key;  /  return Failure{"why"};
//   Expected<void> write(...);          return {};   /  return Failure{"why"};
//   if (auto key = load(path)) use(*key); else vqLog(key.error());

#include <optional>
#include <string>
#include <utility>

// Converts to a failed Expected of any type.
struct Failure {
    std::string why;
};

template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(Failure failure) : error_(std::move(failure.why)) {}
    static Expected failure(std::string why) { return Failure{std::move(why)}; }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    // Empty when there is a value.
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Failure failure) : ok_(false), error_(std::move(failure.why)) {}
    static Expected failure(std::string why) { return Failure{std::move(why)}; }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    bool ok_ = true;
    std::string error_;
};

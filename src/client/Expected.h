#pragma once

// A value or the reason there is none: every parser in the client answers with one line of
// text a user can act on, never an exception.

#include <optional>
#include <string>
#include <utility>

namespace VQClient {

template <typename T>
class Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    static Expected failure(std::string why) {
        Expected e;
        e.error_ = std::move(why);
        return e;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    Expected() = default;
    std::optional<T> value_;
    std::string error_;
};

}  // namespace VQClient

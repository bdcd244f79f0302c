#pragma once

// A small value-or-error type used at every module boundary of the shell and the agent. The error is
// always a display text: that is what the pages receive and what the log records carry.

#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Error {
    std::string text;
};

inline Error make_error(std::string text) {
    return Error{std::move(text)};
}

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(m_value).text; }
    Error take_error() && { return std::get<1>(std::move(m_value)); }

  private:
    std::variant<T, Error> m_value;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error.text; }
    Error take_error() && { return std::move(m_error); }

  private:
    Error m_error;
    bool m_failed = false;
};

} // namespace shell

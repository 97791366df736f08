#pragma once
// Errors are values: a user-facing text, an optional cause and a kind that survives wrapping.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

enum class ErrorKind { Other, Canceled, Deadline, NotFound };

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Other) : text_(std::move(text)), kind_(kind) {}

    // Full text: "prefix: cause text" for wrapped errors.
    const std::string& message() const { return text_; }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }

    bool canceled() const { return kind_ == ErrorKind::Canceled; }
    bool deadline() const { return kind_ == ErrorKind::Deadline; }
    // True for either way a context can end.
    bool contextEnded() const { return canceled() || deadline(); }
    bool notFound() const { return kind_ == ErrorKind::NotFound; }

    // An error with its own text that keeps `cause` reachable (and its kind unless given).
    static Error withCause(std::string text, const Error& cause) {
        Error e(std::move(text), cause.kind_);
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }
    static Error withCause(std::string text, const Error& cause, ErrorKind kind) {
        Error e = withCause(std::move(text), cause);
        e.kind_ = kind;
        return e;
    }

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::Other;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The formatting itself is out of line (error.cpp): only fmt/core.h reaches every file.
Error formattedError(fmt::string_view f, fmt::format_args args);

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(formattedError(f, fmt::make_format_args(args...)));
}

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return formattedError(f, fmt::make_format_args(args...));
}

// "write /x/y: permission denied": an operation on a path that the system refused, in the
// system's wording lower-cased like every message.
Error systemError(std::string_view op, std::string_view path, const std::error_code& ec);

// wrap("clip 2", err) prints "clip 2: <err text>" and keeps err's kind.
Error wrap(std::string_view prefix, const Error& cause);

inline Status ok() { return {}; }

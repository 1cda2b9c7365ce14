#pragma once
// Typed readers of a command's arguments and the binding of a handler to them.
//
// A command's arguments arrive as one JSON object keyed by camelCase names.
// `bind_args(handler, Req<T>{"key"}, Opt<T>{"key"}, App{})` reads every argument in
// the listed order and only then calls the handler, so a missing or ill-typed
// argument never reaches it. For an optional argument a missing key and JSON
// null both mean absent. Keys nobody reads are ignored.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands/events.hpp"
#include "types/result.hpp"

namespace quorsel::shell::commands {

using Json = nlohmann::ordered_json;

// The page's answer to one request: resolved with a JSON value, or rejected
// with the error text (`json` then holds it as a JSON string).
struct Reply {
  bool ok = true;
  std::string json;

  static Reply resolved(const Json& value) { return Reply{true, dump_json(value)}; }
  static Reply rejected(std::string_view text) { return Reply{false, dump_json(Json(std::string(text)))}; }
};

// What JSON type an argument of type T must be and how it converts. A record
// argument adds a specialisation with the same two members.
template <class T>
struct ArgType;

// The JSON type a value has, in the words of the argument errors.
std::string_view json_type_name(const Json& v);

template <>
struct ArgType<bool> {
  static constexpr std::string_view expected = "a boolean";
  static std::optional<std::string> read(const Json& v, bool& out) {
    if (!v.is_boolean()) return fmt::format("expected {}, found {}", expected, json_type_name(v));
    out = v.get<bool>();
    return std::nullopt;
  }
};

template <>
struct ArgType<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::optional<std::string> read(const Json& v, std::string& out) {
    if (!v.is_string()) return fmt::format("expected {}, found {}", expected, json_type_name(v));
    out = v.get_ref<const std::string&>();
    return std::nullopt;
  }
};

// Any JSON value, null included.
template <>
struct ArgType<Json> {
  static constexpr std::string_view expected = "any JSON value";
  static std::optional<std::string> read(const Json& v, Json& out) {
    out = v;
    return std::nullopt;
  }
};

template <class T>
struct ArgType<std::vector<T>> {
  static constexpr std::string_view expected = "an array";
  static std::optional<std::string> read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return fmt::format("expected {}, found {}", expected, json_type_name(v));
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T element{};
      if (auto why = ArgType<T>::read(v[i], element)) return fmt::format("element {}: {}", i, *why);
      out.push_back(std::move(element));
    }
    return std::nullopt;
  }
};

// A required argument: the key must be present (null counts as present and is
// converted like any value).
template <class T>
struct Req {
  std::string_view key;
  using Value = T;
};

// An optional argument: a missing key or null gives std::nullopt.
template <class T>
struct Opt {
  std::string_view key;
  using Value = std::optional<T>;
};

// The application handle, supplied by the shell, never by the page.
struct App {
  using Value = AppHandle;
};

// One request as the runner sees it.
struct Call {
  std::string_view command;
  const Json& args;  // always an object
  const AppHandle& app;
};

// Calls the handler with arguments already read; runs wherever the command's
// kind says.
using Invocation = std::function<Reply()>;

// Reads the arguments of a call and binds them to the handler, or answers the
// argument error text.
using Runner = std::function<Result<Invocation>(const Call&)>;

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

namespace detail {

template <class T>
std::optional<std::string> read_arg(const Call& call, const Req<T>& want, T& out) {
  auto it = call.args.find(want.key);
  if (it == call.args.end()) return argument_error(call.command, want.key, "missing required key");
  if (auto why = ArgType<T>::read(*it, out)) return argument_error(call.command, want.key, *why);
  return std::nullopt;
}

template <class T>
std::optional<std::string> read_arg(const Call& call, const Opt<T>& want, std::optional<T>& out) {
  auto it = call.args.find(want.key);
  if (it == call.args.end() || it->is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto why = ArgType<T>::read(*it, value)) return argument_error(call.command, want.key, *why);
  out = std::move(value);
  return std::nullopt;
}

inline std::optional<std::string> read_arg(const Call& call, const App&, AppHandle& out) {
  out = call.app;
  return std::nullopt;
}

// Values default-constructible for the tuple; AppHandle is filled by read_arg.
template <class V>
V blank() {
  if constexpr (std::is_same_v<V, AppHandle>) {
    return AppHandle(null_sink());
  } else {
    return V{};
  }
}

template <class T>
concept ResultLike = requires(T r) {
  r.value();
  r.error();
};

// The handler's return value as a reply: T, Result<T> or Result<void>.
template <class R>
Reply encode(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, Result<void>>) {
    return r.ok() ? Reply::resolved(Json(nullptr)) : Reply::rejected(r.error());
  } else if constexpr (ResultLike<D>) {
    if (!r.ok()) return Reply::rejected(r.error());
    return Reply::resolved(Json(std::forward<R>(r).value()));
  } else {
    return Reply::resolved(Json(std::forward<R>(r)));
  }
}

// Encoding a result can fail (a value with no JSON form at run time); the
// request is then rejected with the encoder's text.
template <class F>
Reply encode_call(F&& f) {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return Reply::resolved(Json(nullptr));
    } else {
      return encode(f());
    }
  } catch (const nlohmann::json::exception& e) {
    return Reply::rejected(e.what());
  }
}

}  // namespace detail

// Reads `params` in order, then calls `handler(values...)`.
template <class F, class... Params>
Runner bind_args(F handler, Params... params) {
  return [handler, params...](const Call& call) -> Result<Invocation> {
    std::tuple<typename Params::Value...> values{detail::blank<typename Params::Value>()...};
    std::optional<std::string> error;
    std::apply(
        [&](auto&... out) {
          // Stops at the first argument that fails; the order is the listed one.
          ((error = error ? error : detail::read_arg(call, params, out)), ...);
        },
        values);
    if (error) return Err{*error};
    return Invocation([handler, values = std::move(values)]() mutable {
      return detail::encode_call([&] { return std::apply(handler, std::move(values)); });
    });
  };
}

// A command whose handler is not part of this build yet: its arguments are
// checked as the real handler's will be, then it answers that it is not
// available.
template <class... Params>
Runner pending(Params... params) {
  return [params...](const Call& call) -> Result<Invocation> {
    auto inner = bind_args([](auto&&...) { return Json(nullptr); }, params...)(call);
    if (!inner.ok()) return Err{inner.error()};
    return Invocation([text = fmt::format("command {} is not available in this version", call.command)] {
      return Reply::rejected(text);
    });
  };
}

}  // namespace quorsel::shell::commands

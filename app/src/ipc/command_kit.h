// Declaring a command: a plain function with typed parameters and a typed result, declared beside
// its handler with its name, its mode and the area that owns it.
//
//   std::expected<void, std::string> set_app_foreground(shell::AppHandle& app, bool foreground);
//   ...
//   table.add(ipc::command("set_app_foreground", ipc::Mode::Sync, ipc::Area::Shell,
//                          set_app_foreground, "foreground"));
//
// Parameters, read in declaration order; the first one that fails is the command's answer:
// - any JSON-readable type T: a required argument; std::optional<T>: optional (null counts as
//   absent). Their keys follow the function, one per JSON parameter, in order; a snake_case key
//   is read as its camelCase form ("meeting_id" is read from "meetingId").
// - ipc::State<T>: the managed object of type T; refused while it is not registered.
// - shell::AppHandle&: the application handle.
// - ipc::Responder, as the last parameter: the request's answer channel, for an asynchronous
//   command that answers later without holding its thread while it waits. Its handler returns
//   void and answers only through the responder, exactly once, on every path.
// Results: void or std::expected<void, E> answer null; T or std::expected<T, E> answer T's own
// JSON form; an error E answers its JSON form (a text for almost every command). A handler that
// takes `ipc::Args&` and returns `ipc::Reply` reads the request itself.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/command.h"
#include "ipc/command_names.h"

namespace app_lib::ipc {

// A managed state object borrowed for one call.
template <typename T>
class State {
 public:
  explicit State(std::shared_ptr<T> object) : object_(std::move(object)) {}
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  const std::shared_ptr<T>& shared() const { return object_; }

 private:
  std::shared_ptr<T> object_;
};

using Handler = std::function<Reply(Args&)>;

// One command as its module declares it.
struct Command {
  std::string_view name;
  Mode mode;
  Area area;
  Handler handler;
  // The JSON keys its parameters are read from, camelCase, in order; empty for a handler that
  // reads the request itself.
  std::vector<std::string> keys{};
};

// "meeting_id" -> "meetingId"; a key without underscores is returned as it is.
std::string camel_case_key(std::string_view key);

namespace detail {

template <typename T>
struct is_state : std::false_type {};
template <typename T>
struct is_state<State<T>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <typename P>
using bare = std::remove_cvref_t<P>;

template <typename P>
constexpr bool is_handle = std::is_same_v<bare<P>, shell::AppHandle>;

template <typename P>
constexpr bool is_responder = std::is_same_v<bare<P>, Responder>;

// A parameter read from the request's JSON body.
template <typename P>
constexpr bool is_json_param = !is_handle<P> && !is_state<bare<P>>::value && !is_responder<P>;

template <typename F>
struct signature : signature<decltype(&F::operator())> {};
template <typename R, typename... P>
struct signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};
template <typename R, typename... P>
struct signature<R(P...)> : signature<R (*)(P...)> {};
template <typename C, typename R, typename... P>
struct signature<R (C::*)(P...) const> : signature<R (*)(P...)> {};
template <typename C, typename R, typename... P>
struct signature<R (C::*)(P...)> : signature<R (*)(P...)> {};

template <typename Tuple>
struct json_params;
template <typename... P>
struct json_params<std::tuple<P...>> {
  static constexpr std::size_t count = (std::size_t{0} + ... + (is_json_param<P> ? 1 : 0));
  // The position of parameter I among the JSON parameters.
  template <std::size_t I>
  static constexpr std::size_t index() {
    constexpr bool flags[] = {is_json_param<P>..., false};
    std::size_t n = 0;
    for (std::size_t i = 0; i < I; ++i) n += flags[i] ? 1 : 0;
    return n;
  }
};

// How a parameter's value is held between reading and the call.
template <typename P>
using held = std::conditional_t<is_handle<P>, shell::AppHandle*, bare<P>>;

template <typename P>
std::expected<held<P>, std::string> read_param(Args& args, std::string_view key) {
  using T = bare<P>;
  if constexpr (is_handle<P>) {
    return &args.app();
  } else if constexpr (is_responder<P>) {
    return args.take_responder();
  } else if constexpr (is_state<T>::value) {
    using Object = std::remove_cvref_t<decltype(*std::declval<T>())>;
    auto object = args.state<Object>();
    if (!object) return std::unexpected(object.error());
    return T(std::move(*object));
  } else if constexpr (is_optional<T>::value) {
    return args.optional<typename T::value_type>(key);
  } else {
    return args.required<T>(key);
  }
}

template <typename P>
decltype(auto) pass(held<P>& value) {
  if constexpr (is_handle<P>) {
    return *value;
  } else {
    return std::move(value);
  }
}

template <typename R, typename Call>
Reply reply_of(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<R, Reply>) {
    return call();
  } else if constexpr (is_expected<R>::value) {
    R result = call();
    if (!result) return std::unexpected(nlohmann::json(std::move(result.error())));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return nlohmann::json(nullptr);
    } else {
      return nlohmann::json(std::move(*result));
    }
  } else {
    return nlohmann::json(call());
  }
}

template <typename Fn, typename... P, std::size_t N, std::size_t... I>
Reply call_typed(const Fn& fn, Args& args, const std::array<std::string, N>& keys, std::tuple<P...>*, std::index_sequence<I...>) {
  using Info = json_params<std::tuple<P...>>;
  std::tuple<std::optional<held<P>>...> values;
  std::string failure;
  [[maybe_unused]] auto read = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    using Param = std::tuple_element_t<J, std::tuple<P...>>;
    std::string_view key;
    if constexpr (is_json_param<Param>) key = keys[Info::template index<J>()];
    auto value = read_param<Param>(args, key);
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    std::get<J>(values).emplace(std::move(*value));
    return true;
  };
  // The fold stops at the first parameter that fails, so later ones are not read.
  if (!(read(std::integral_constant<std::size_t, I>{}) && ...)) return fail(std::move(failure));
  using R = typename signature<Fn>::result;
  return reply_of<R>([&]() -> R { return fn(pass<P>(*std::get<I>(values))...); });
}

}  // namespace detail

// Declares a command whose handler is `fn`; `keys` name its JSON parameters in order.
template <typename Fn, typename... Keys>
Command command(std::string_view name, Mode mode, Area area, Fn fn, Keys... keys) {
  using Sig = detail::signature<std::decay_t<Fn>>;
  using Params = typename Sig::params;
  if constexpr (std::is_same_v<Params, std::tuple<Args&>> && std::is_same_v<typename Sig::result, Reply>) {
    static_assert(sizeof...(Keys) == 0, "a handler that reads its own arguments takes no keys");
    return Command{name, mode, area, Handler(std::move(fn))};
  } else {
    constexpr std::size_t N = detail::json_params<Params>::count;
    static_assert(sizeof...(Keys) == N, "give one key for each JSON parameter, in order");
    std::array<std::string, N> camel{camel_case_key(std::string_view(keys))...};
    std::vector<std::string> listed(camel.begin(), camel.end());
    return Command{name, mode, area,
                   [fn = std::move(fn), camel = std::move(camel)](Args& args) -> Reply {
                     return detail::call_typed(fn, args, camel, static_cast<Params*>(nullptr),
                                               std::make_index_sequence<std::tuple_size_v<Params>>{});
                   },
                   std::move(listed)};
  }
}

}  // namespace app_lib::ipc

#pragma once
// The outcome of every REST call: the decoded answer with its HTTP status, or an error with a
// message, the status (0 for a local or network failure) and the decoded error body.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.h"

namespace varnel {

template <typename T>
struct ApiOk {
  T data;
  int statusCode = 200;
};

struct ApiError {
  std::string message;
  int statusCode = 0;
  // The error body as a JSON object; none for local failures and type mismatches.
  std::optional<OrderedJson> details;
};

template <typename T>
class ApiResult {
 public:
  using value_type = T;

  ApiResult(ApiOk<T> ok) : m_value(std::move(ok)) {}        // NOLINT: implicit on purpose
  ApiResult(ApiError error) : m_value(std::move(error)) {}  // NOLINT

  bool isOk() const { return m_value.index() == 0; }
  const ApiOk<T>* ok() const { return std::get_if<0>(&m_value); }
  const ApiError* error() const { return std::get_if<1>(&m_value); }
  int statusCode() const { return isOk() ? ok()->statusCode : error()->statusCode; }

  // Calls onOk(data) or onError(message, statusCode, details) and returns what it returns.
  template <typename OnOk, typename OnError>
  auto when(OnOk&& onOk, OnError&& onError) const -> std::invoke_result_t<OnOk&, const T&> {
    if (const auto* o = ok()) return onOk(o->data);
    const ApiError& e = *error();
    return onError(e.message, e.statusCode, e.details);
  }

 private:
  std::variant<ApiOk<T>, ApiError> m_value;
};

}  // namespace varnel

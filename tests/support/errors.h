#pragma once
// The text of the error an operation throws, for tables of refusals with their fixed texts.
#include <exception>
#include <string>
#include <utility>

namespace varnel::test {

// what() of the E thrown by f; "<other error: …>" for another exception, "<no error>" for none.
template <typename E, typename F>
std::string errorOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error: ") + e.what() + ">";
  }
  return "<no error>";
}

}  // namespace varnel::test

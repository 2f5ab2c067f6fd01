/*
 * Gives the services one wording and one set of error codes for refused calls, so a caller sees
 * the same "unimplemented" and "invalidArguments" on every channel.
 */
#include "host/services/service_support.h"

#include <utility>

namespace varnel::host {

void throwUnimplemented(const std::string& channel, const std::string& method) {
  throw PlatformException("unimplemented",
                          "Method " + method + " is not implemented on channel " + channel);
}

engine::MethodHandler unimplementedMethods(std::string channel) {
  return [channel = std::move(channel)](const std::string& method, const Json&) -> Task<Json> {
    throwUnimplemented(channel, method);
    // Never reached, but the co_return makes the lambda a coroutine, so the exception is raised
    // inside its body.
    co_return nullptr;
  };
}

std::string requireString(const Json& args, const char* name, bool allowEmpty) {
  // The order matters: the name is looked up only in an object that contains it.
  if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
    throw PlatformException("invalidArguments",
                            std::string("Argument ") + name + " must be a text");
  }
  std::string value = args[name].get<std::string>();
  if (!allowEmpty && value.empty()) {
    throw PlatformException("invalidArguments", std::string("Argument ") + name + " is empty");
  }
  return value;
}

}  // namespace varnel::host

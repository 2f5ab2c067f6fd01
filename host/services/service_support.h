#pragma once
// Small helpers the host's services share: argument checks and the answer for methods a service
// does not offer.
#include <string>

#include "engine/channels.h"

namespace varnel::host {

using engine::Json;
using engine::PlatformException;

// Thrown for every method a service does not offer on Linux.
[[noreturn]] void throwUnimplemented(const std::string& channel, const std::string& method);

// The handler of a channel that offers no method on Linux (yet): every call is "unimplemented".
engine::MethodHandler unimplementedMethods(std::string channel);

// The named text argument; a missing or non-text value is refused with "invalidArguments".
std::string requireString(const Json& args, const char* name, bool allowEmpty = false);

}  // namespace varnel::host

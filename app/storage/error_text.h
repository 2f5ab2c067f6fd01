#pragma once
// The text form of a caught failure, as log lines and the texts that end in an error show it:
// the prefixed form of this system's own error types, the bare message of any other.
#include <exception>
#include <string>

namespace varnel {

std::string errorTextForm(const std::exception_ptr& error);

}  // namespace varnel

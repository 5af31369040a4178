#pragma once

#include <stdexcept>
#include <string>

namespace tollmarsh
{

/// The message of every validation failure that carries no message of its own.
inline constexpr const char* kNotValidMessage = "Value is not valid!";

/// Raised when a value is not acceptable. It is also the ordinary way for a routine to
/// abandon its work: callers catch it close by and turn it into their documented result.
class ENotValid : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Throws ENotValid with the given message. Any thread.
[[noreturn]] void RaiseNotValid(const std::string& message = kNotValidMessage);

} // namespace tollmarsh

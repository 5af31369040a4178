/*
 * Throws ENotValid through a single noreturn call that callers can share.
 */
#include "foundation/NotValid.h"

namespace tollmarsh
{

void RaiseNotValid(const std::string& message)
{
    throw ENotValid(message);
}

} // namespace tollmarsh

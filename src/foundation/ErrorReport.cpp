/*
 * Turns a caught exception into a thrown EAssertionFailed: RaiseErrorReport builds the report text
 * from the exception's demangled class name and message, and the constructor appends the unit and
 * line through FormatReport while also keeping both as fields.
 */
#include "foundation/ErrorReport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

namespace tollmarsh
{

namespace
{

std::string FormatReport(const std::string& report, const std::string& unit, int line)
{
    // Same layout as the "%s (%s, line %d)" format of the report.
    return report + " (" + unit + ", line " + std::to_string(line) + ")";
}

} // namespace

EAssertionFailed::EAssertionFailed(const std::string& report, std::string unit, int line)
    : std::runtime_error(FormatReport(report, unit, line)), UnitName(std::move(unit)), LineNumber(line)
{
}

std::string ExceptionClassName(const std::exception& e)
{
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a buffer allocated with malloc, hence std::free as the deleter; when
    // demangling fails (nonzero status or null result), the raw mangled name is shown instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    constexpr std::string_view ownNamespace = "tollmarsh::";
    // Only a leading "tollmarsh::" is stripped, so "tollmarsh::ENotValid" becomes "ENotValid"
    // while names such as "std::bad_alloc" stay whole.
    if (name.starts_with(ownNamespace))
        name.erase(0, ownNamespace.size());
    return name;
}

std::string ErrorReportText(const std::exception& e)
{
    return "Please send me this information:\r" + ExceptionClassName(e) + ": " + e.what() + "\rError at\r";
}

void RaiseErrorReport(const std::exception& e, const char* unit, int line)
{
    throw EAssertionFailed(ErrorReportText(e), unit, line);
}

} // namespace tollmarsh

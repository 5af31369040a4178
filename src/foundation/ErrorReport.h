#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tollmarsh
{

/// The error report that replaces an unexpected exception. Its message reads
/// "Please send me this information:\r<Class>: <message>\rError at\r (<Unit>, line <Line>)".
class EAssertionFailed : public std::runtime_error
{
public:
    EAssertionFailed(const std::string& report, std::string unit, int line);

    const std::string& Unit() const { return UnitName; }
    int Line() const { return LineNumber; }

private:
    std::string UnitName;
    int LineNumber;
};

/// The class name shown for an exception in an error report: the dynamic type's name
/// without the project's namespace ("EAssertionFailed", "std::bad_alloc").
std::string ExceptionClassName(const std::exception& e);

/// The report text for an exception caught at a reporting site, before the unit and line
/// are added: "Please send me this information:\r" + class + ": " + message + "\rError at\r".
std::string ErrorReportText(const std::exception& e);

/// Throws the error report for `e`, caught in source unit `unit` at `line`. Any thread.
/// Example: `catch (const std::exception& e) { RaiseErrorReport(e, "ProxyTest", 160); }`
[[noreturn]] void RaiseErrorReport(const std::exception& e, const char* unit, int line);

} // namespace tollmarsh

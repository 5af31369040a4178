/*
 * Checks report text: a request line, the exception's class name and message, then unit and line,
 * all separated by CR.
 */
#include "foundation/ErrorReport.h"

#include <new>

#include <gtest/gtest.h>

#include "foundation/NotValid.h"

namespace tollmarsh
{
namespace
{

TEST(ErrorReport, TextUnitAndLine)
{
    try
    {
        RaiseErrorReport(std::runtime_error("disk on fire"), "ProxyTest", 266);
        FAIL();
    }
    catch (const EAssertionFailed& e)
    {
        // Standard exceptions are named with their std:: prefix.
        EXPECT_EQ(std::string(e.what()),
                  "Please send me this information:\rstd::runtime_error: disk on fire\rError at\r (ProxyTest, line 266)");
        EXPECT_EQ(e.Unit(), "ProxyTest");
        EXPECT_EQ(e.Line(), 266);
    }
}

TEST(ErrorReport, ReportOfAReportNamesTheInnerClass)
{
    // Reporting a report gives its class, whole text, and no location.
    const EAssertionFailed inner(ErrorReportText(std::bad_alloc()), "ProxyTest", 266);
    const std::string outer = ErrorReportText(inner);
    EXPECT_EQ(outer, std::string("Please send me this information:\rEAssertionFailed: ") + inner.what() +
                         "\rError at\r");
    EXPECT_EQ(ExceptionClassName(ENotValid("x")), "ENotValid");
    EXPECT_EQ(ExceptionClassName(std::bad_alloc()), "std::bad_alloc");
}

} // namespace
} // namespace tollmarsh

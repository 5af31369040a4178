#pragma once

#include <functional>
#include <memory>

#include <QObject>

namespace tollmarsh::test
{

/// Makes one Qt Test object.
using UiTestFactory = std::function<std::unique_ptr<QObject>()>;

/// Registers a Qt Test class with the test program's main, which runs every registered class
/// (or those named on its command line with -class NAME). Returns a dummy value.
int RegisterUiTest(const char* name, UiTestFactory factory);

} // namespace tollmarsh::test

/// Registers `Class` (a QObject with test slots) with the test program's main.
#define TOLLMARSH_UI_TEST(Class)                                                                             \
    static const int Class##Registration =                                                                   \
        ::tollmarsh::test::RegisterUiTest(#Class, [] { return std::unique_ptr<QObject>(new Class); })

// Runs every registered Qt Test class of the window in one program, on the offscreen platform
// unless another is chosen.

#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>

#include "platform/Internet.h"
#include "ui/QtDispatcher.h"
#include "ui/UiFonts.h"
#include "UiTests.h"

namespace tollmarsh::test
{

namespace
{

struct Registered
{
    std::string Name;
    UiTestFactory Factory;
};

std::vector<Registered>& Registry()
{
    static std::vector<Registered> registry;
    return registry;
}

} // namespace

int RegisterUiTest(const char* name, UiTestFactory factory)
{
    Registry().push_back({name, std::move(factory)});
    return 0;
}

} // namespace tollmarsh::test

int main(int argc, char** argv)
{
    using namespace tollmarsh;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // -class NAME picks classes; everything else goes to Qt Test.
    std::vector<std::string> chosen;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "-class") == 0 && i + 1 < argc)
            chosen.emplace_back(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    const MTInternetLibrary internet;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tollmarsh"));
    // A font set of its own (see CMakeLists.txt): fontconfig sees one folder, and the bitmap clone
    // is loaded only from the file named here (none when empty).
    if (qEnvironmentVariableIsSet("TOLLMARSH_TEST_CLONE_FONT"))
    {
        const QString clone = qEnvironmentVariable("TOLLMARSH_TEST_CLONE_FONT");
        TUiFonts::Apply(application, clone.isEmpty() ? QStringList() : QStringList{clone});
    }
    else
        TUiFonts::Apply(application);
    qInfo("window font: %s", qPrintable(TUiFonts::BaseFamily()));
    const TSynchronizeDispatcher dispatcher;

    int failures = 0;
    for (const auto& test : test::Registry())
    {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), test.Name) == chosen.end())
            continue;
        const std::unique_ptr<QObject> object = test.Factory();
        failures += QTest::qExec(object.get(), restCount, rest.data());
    }
    return failures == 0 ? 0 : 1;
}

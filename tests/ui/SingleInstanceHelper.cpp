// A small program for the single-instance tests, run as a separate process:
//   ui_instance_helper MARKER         takes the instance marker MARKER with the system's window
//                                     finder; exits 1 when refused, else prints "acquired", then
//                                     "raise" for every request of a later copy, and exits 0 when
//                                     its standard input ends.
//   ui_instance_helper --window TITLE shows a window titled TITLE, prints "shown" and exits 0 when
//                                     its standard input ends.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QWidget>

#include "ui/SingleInstance.h"

namespace
{

void Say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Quits the application once the test closes our standard input.
void QuitAtEndOfInput(QApplication& app)
{
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
        {
            notifier->setEnabled(false);
            app.quit();
        }
    });
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2 && argc != 3)
        return 2;

    QWidget window;
    window.resize(200, 120);
    if (argc == 3 && std::strcmp(argv[1], "--window") == 0)
    {
        window.setWindowTitle(QString::fromUtf8(argv[2]));
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return 3;
        Say("shown");
        QuitAtEndOfInput(app);
        return app.exec();
    }

    tollmarsh::TSingleInstance instance(nullptr, QString::fromUtf8(argv[1]));
    if (!instance.Acquire())
        return 1;
    window.setWindowTitle(QStringLiteral("Instance helper"));
    window.show();
    instance.SetMainWindow(&window);
    QObject::connect(&instance, &tollmarsh::TSingleInstance::RaiseRequested, [] { Say("raise"); });
    Say("acquired");
    QuitAtEndOfInput(app);
    return app.exec();
}

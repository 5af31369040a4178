// tollmarsh: the proxy checker's window.

#include <thread>

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "net/PutProxyList.h"
#include "platform/Internet.h"
#include "platform/Thread.h"
#include "run/MainThrd.h"
#include "ui/CheckConfig.h"
#include "ui/ConfigurationLoad.h"
#include "ui/PngPixmap.h"
#include "ui/ProxyCredentialsDialog.h"
#include "ui/QtDispatcher.h"
#include "ui/SingleInstance.h"
#include "ui/UTollmarsh.h"
#include "ui/UiFonts.h"

namespace
{

// An error report that nothing caught: shown in an error box on the UI thread, then the process
// ends with exit code 1 (the thread base does that when this returns).
void ShowApplicationError(const std::string& title, const std::string& text)
{
    QCoreApplication* application = QCoreApplication::instance();
    QString shown = QString::fromStdString(text);
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const auto show = [&] {
        QMessageBox::critical(nullptr, QString::fromStdString(title), shown);
    };
    if (application == nullptr)
        return;
    if (QThread::currentThread() == application->thread())
        show();
    else
        QMetaObject::invokeMethod(application, show, Qt::BlockingQueuedConnection);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tollmarsh;
    // gProxySettings, gProxyListPut and gRunningOptions exist already (static initialisation) and
    // are released after main returns, in the reverse order.
    const MTInternetLibrary internet;
    // The first text laid out makes fontconfig read its configuration files and font caches,
    // some milliseconds of work that need nothing of the toolkit: done on the second core while
    // this thread connects to the display. The toolkit then finds the configuration loaded.
    std::jthread fontconfig([] { FcInit(); });
    QApplication application(argc, argv);
    // Another copy (or the companion checker) running: its window comes to the front and this
    // copy ends at once, showing nothing.
    TSingleInstance instance;
    if (!instance.Acquire())
        return 1;
    fontconfig.join();
    // Only the copy that runs goes to the network: the configuration comes in on a thread of its
    // own while the window is built.
    TConfigurationLoad configurationLoad(gProxyListPut);
    QApplication::setApplicationName(QStringLiteral("Tollmarsh"));
    QIcon icon;
    for (const char* size : {"-16", "-32", "-48", "-64", "-128", ""})
        icon.addPixmap(LoadPng(QStringLiteral(":/images/tollmarsh%1.png").arg(QLatin1String(size))));
    QApplication::setWindowIcon(icon);
    TUiFonts::Apply(application);

    const TSynchronizeDispatcher dispatcher;
    // On a 407 with nothing stored, the user is asked (once per proxy) in a small dialog.
    const TProxyCredentialPromptScope credentialPrompt;
    SetLastResortHandler(&ShowApplicationError);
    {
        TMainForm MainForm;
        TCheckConfiguration CheckConfiguration;
        MainForm.CheckConfiguration = &CheckConfiguration;
        MainForm.ConfigurationLoad = &configurationLoad;
        instance.SetMainWindow(&MainForm);
        MainForm.show();
        QApplication::exec();
    }
    gMainThread.reset();
    SetLastResortHandler({});
    return 0;
}

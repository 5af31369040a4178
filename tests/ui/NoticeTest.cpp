// The desktop notice at the end of a run the user is not looking at, sent to a notification
// service that this test registers on a private session bus (CTest starts it under
// dbus-run-session). Without that bus the class skips: it never speaks to the user's own desktop.

#include <chrono>
#include <filesystem>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>

#include "UiTests.h"
#include "WindowFixture.h"
#include "run/MainThrd.h"
#include "support/TempDir.h"
#include "ui/DesktopNotice.h"

using namespace tollmarsh;
using namespace tollmarsh::test;
using namespace std::chrono_literals;

namespace
{

const QString kService = QStringLiteral("org.freedesktop.Notifications");

struct Notice
{
    QString Application;
    QString Summary;
    QString Body;
};

// The freedesktop notification server, as far as a sender sees it: it records what it is sent.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QList<Notice> Received;

public Q_SLOTS:
    uint Notify(const QString& application, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        Received.append({application, summary, body});
        return static_cast<uint>(Received.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

// The server on a connection of its own, so that the window's calls really cross the bus.
class RegisteredServer
{
public:
    RegisteredServer() : Bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notices")))
    {
        Registered = Bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &Server,
                                        QDBusConnection::ExportAllSlots) &&
                     Bus.registerService(kService);
    }
    ~RegisteredServer()
    {
        Bus.unregisterService(kService);
        Bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notices"));
    }
    RegisteredServer(const RegisteredServer&) = delete;
    RegisteredServer& operator=(const RegisteredServer&) = delete;

    QDBusConnection Bus;
    NotificationServer Server;
    bool Registered = false;
};

std::string Proxy(int i)
{
    return "10.1.0." + std::to_string(i + 1) + ":1080";
}

void AddSources(TMainForm& form, const TempDir& folder, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += Proxy(i) + "\r\n";
    form.edFileSour->setText(QString::fromStdString(folder.Write("list.txt", text).string()));
    form.bAddOneSourFileClick();
    form.edFileDest->setText(QString::fromStdString(folder.File("good.txt").string()));
}

// Another window in front, so the main window is not the active one.
struct OtherWindowInFront
{
    OtherWindowInFront()
    {
        Window.setWindowTitle(QStringLiteral("elsewhere"));
        Window.resize(100, 100);
        Window.show();
        Window.activateWindow();
    }
    QWidget Window;
};

} // namespace

class NoticeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("TOLLMARSH_TEST_PRIVATE_BUS"))
            QSKIP("needs a private session bus (ctest runs this class under dbus-run-session)");
    }

    void FiguresWithThousandsApart_data()
    {
        QTest::addColumn<qint64>("tested");
        QTest::addColumn<qint64>("good");
        QTest::addColumn<QString>("summary");
        QTest::newRow("small") << qint64{0} << qint64{0} << "Tollmarsh: 0 tested, 0 good";
        QTest::newRow("hundreds") << qint64{999} << qint64{412} << "Tollmarsh: 999 tested, 412 good";
        QTest::newRow("thousands") << qint64{10000} << qint64{412} << "Tollmarsh: 10 000 tested, 412 good";
        QTest::newRow("millions") << qint64{1234567} << qint64{1000} << "Tollmarsh: 1 234 567 tested, 1 000 good";
    }

    void FiguresWithThousandsApart()
    {
        QFETCH(qint64, tested);
        QFETCH(qint64, good);
        QFETCH(QString, summary);
        QCOMPARE(RunEndSummary(tested, good), summary);
    }

    // Whatever ends the run, one notice while another window is in front, with the final figures.
    void RunEndedUnseen_data()
    {
        QTest::addColumn<int>("proxies");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        QTest::newRow("done") << 12 << false << "Tollmarsh: 12 tested, 5 good" << "The run is done.";
        QTest::newRow("message") << 0 << false << "Tollmarsh: 0 tested, 0 good" << "Source file does not specified!";
        QTest::newRow("stopped") << 200 << true << "" << "The run was stopped.";
    }

    void RunEndedUnseen()
    {
        QFETCH(int, proxies);
        QFETCH(bool, stop);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        RegisteredServer notices;
        QVERIFY(notices.Registered);
        TempDir folder;
        WindowFixture fixture;
        for (int i = 0; i < 5; ++i)
            fixture.Service.SetAnswer(Proxy(i), {fakeflags::Socks5});
        if (stop)
            fixture.Service.SetDefaultAnswer({0, true, MarkerCase::AsWritten, 300ms});
        TMainForm& form = fixture.Show();
        if (proxies > 0)
            AddSources(form, folder, proxies);
        OtherWindowInFront other;
        QTRY_VERIFY(!form.isActiveWindow());

        form.StartClick();
        QCOMPARE(form.Tag, 1);
        if (stop)
        {
            QTRY_VERIFY_WITH_TIMEOUT((form.MyTimerTimer(), form.lbNumOfGoodProxies->text() == QStringLiteral("5")), 10000);
            form.StartClick();
        }
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(notices.Server.Received.size(), 1, 5000);
        // One notice only, also where a message ended the run and the window was reset after it.
        QTest::qWait(200);
        QCOMPARE(notices.Server.Received.size(), 1);
        const Notice notice = notices.Server.Received.front();
        QCOMPARE(notice.Application, QStringLiteral("Tollmarsh"));
        QCOMPARE(notice.Summary, summary.isEmpty() ? RunEndSummary(form.lbCheckedProxies->text().toLongLong(), 5)
                                                   : summary);
        QCOMPARE(notice.Body, body);
    }

    // The user looking at the window gets no notice; without a notification service nothing is
    // shown and nothing waits.
    void NoNoticeWhenSeenOrNoService()
    {
        TempDir folder;
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        AddSources(form, folder, 3);
        {
            RegisteredServer notices;
            QVERIFY(notices.Registered);
            form.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&form));
            form.StartClick();
            QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
            QTest::qWait(200);
            QCOMPARE(notices.Server.Received.size(), 0);
        }
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
        OtherWindowInFront other;
        QTRY_VERIFY(!form.isActiveWindow());
        form.StartClick();
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QVERIFY(fixture.Services.Messages.isEmpty());
    }
};

TOLLMARSH_UI_TEST(NoticeTest);

#include "NoticeTest.moc"

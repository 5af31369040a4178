// The window asks for proxy credentials when a proxy refuses us and nothing is stored: a small
// dialog with a masked password, asked once per proxy from whichever thread the request runs
// on, and what was typed authenticates with a proxy that verifies it.

#include <atomic>
#include <thread>
#include <unistd.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "UiTests.h"
#include "platform/Internet.h"
#include "platform/ProxyCredentials.h"
#include "platform/ProxyFailure.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "ui/ProxyCredentialsDialog.h"

using namespace tollmarsh;
using namespace tollmarsh::test;

namespace
{

// The body of `url` fetched on a thread of its own while the UI thread handles its events, as
// a run's worker fetches; "<failed>" when nothing came.
QString FetchOnWorker(const std::string& url)
{
    // Stays as the failure marker unless a request opens. It is then cleared, so a request that
    // opens but returns no bytes gives empty text.
    std::string body = "<failed>";
    std::atomic<bool> done{false};
    // The fetch runs on its own thread, so a prompt raised from it can be served by the UI
    // thread's event loop below. Capturing by reference is valid because the thread is joined
    // before return.
    std::thread worker([&] {
        const auto session = MTInternetSession::Open("Test/1", INTERNET_OPEN_TYPE_PRECONFIG);
        if (const auto request = session ? session->OpenUrl(url) : nullptr)
        {
            body.clear();
            char buffer[1000];
            std::size_t got = 0;
            // Reads until Read fails or gives zero bytes; a failure part-way keeps what came
            // before.
            while (request->Read(buffer, sizeof buffer, got) && got > 0)
                body.append(buffer, got);
        }
        done = true;
    });
    // Handles events for up to 20 ms at a time until the worker sets done; the atomic makes the
    // flag visible across threads.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    return QString::fromStdString(body);
}

} // namespace

class ProxyCredentialsDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each test starts with no stored credentials, HOME at a fresh folder and no
    // DBUS_SESSION_BUS_ADDRESS, so nothing from an earlier test or the user's home can answer
    // instead of the prompt.
    void init()
    {
        ForgetProxyCredentials();
        Home.Set("HOME", HomeDir.Path().string()).Unset("DBUS_SESSION_BUS_ADDRESS");
    }
    void cleanup() { ForgetProxyCredentials(); }

    void dialogMasksThePasswordAndReturnsWhatWasTyped()
    {
        TProxyCredentialsAnswer answer;
        bool masked = false;
        // The callback gets the dialog before it is answered. The OK click is queued with a zero
        // timer, so it runs from the event loop rather than inside the callback.
        const bool given = RunProxyCredentialsDialog(
            nullptr, QStringLiteral("proxy.corp:3128"), answer, [&masked](QWidget& dialog) {
                auto* user = dialog.findChild<QLineEdit*>(QStringLiteral("edProxyUser"));
                auto* password = dialog.findChild<QLineEdit*>(QStringLiteral("edProxyPassword"));
                masked = password->echoMode() == QLineEdit::Password;
                user->setText(QStringLiteral("CORP\\alice"));
                password->setText(QStringLiteral("Gr\u00fc\u00df %20"));
                dialog.findChild<QCheckBox*>(QStringLiteral("cbProxyRemember"))->setChecked(true);
                QTimer::singleShot(0, &dialog, [&dialog] {
                    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
                });
            });
        QVERIFY(given);
        QVERIFY(masked);
        QCOMPARE(answer.User, QStringLiteral("CORP\\alice"));
        QCOMPARE(answer.Password, QStringLiteral("Gr\u00fc\u00df %20"));
        QVERIFY(answer.Remember);
    }

    void typedCredentialsAuthenticateAndTheUserIsAskedOncePerProxy()
    {
        // Skips where the password helper the proxy uses is absent.
        if (access("/usr/lib/squid/basic_ncsa_auth", X_OK) != 0)
            QSKIP("squid is not installed");
        LoopbackHttpServer server;
        server.Server().Get(R"(/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.matches[1].str(), "text/plain");
        });
        server.Start();
        ProxyPlacement place;
        place.Auth = ProxyAuth::NtlmVerified;
        place.User = "CORP\\alice";
        // The same password as UTF-8 bytes, matching the QString the prompt returns.
        place.Password = "Gr\xc3\xbc\xc3\x9f %20";
        const LoopbackProxy proxy(ProxyKind::Corporate, place);
        const ScopedSystemProxy system("http://127.0.0.1:" + std::to_string(proxy.Port()));

        int asked = 0;
        QString askedFor;
        bool cancel = false;
        // Installs this prompt in place of the dialog for the scope's life. It counts calls,
        // records the host:port it was asked for and returns false once cancel is set.
        const TProxyCredentialPromptScope prompt([&](const QString& hostPort, TProxyCredentialsAnswer& answer) {
            ++asked;
            askedFor = hostPort;
            answer.User = QStringLiteral("CORP\\alice");
            answer.Password = QStringLiteral("Gr\u00fc\u00df %20");
            return !cancel;
        });

        QCOMPARE(FetchOnWorker(CorporateOnlyUrl(server.Port(), "/first")), QStringLiteral("first"));
        QCOMPARE(FetchOnWorker(CorporateOnlyUrl(server.Port(), "/second")), QStringLiteral("second"));
        // Two fetches but one prompt: after the first, the answer is kept for that proxy.
        QCOMPARE(asked, 1);
        QCOMPARE(askedFor, QString::fromStdString(proxy.Address()));
        QVERIFY(proxy.WaitForAccessLog("alice"));

        // Cancelled: the refusal stands, and nobody is asked again for that proxy.
        ForgetProxyCredentials();
        cancel = true;
        // Clears the recorded failure, so the kind checked below comes from these fetches.
        ClearProxyFailure();
        QVERIFY(FetchOnWorker(CorporateOnlyUrl(server.Port(), "/third")) != QStringLiteral("third"));
        QVERIFY(FetchOnWorker(CorporateOnlyUrl(server.Port(), "/fourth")) != QStringLiteral("fourth"));
        // Only one more prompt for both fetches: after a cancel that proxy is not asked about
        // again.
        QCOMPARE(asked, 2);
        QCOMPARE(LastProxyFailure().Kind, MTProxyFailureKind::AuthenticationRefused);
    }

private:
    TempDir HomeDir;
    ScopedEnvironment Home;
};

TOLLMARSH_UI_TEST(ProxyCredentialsDialogTest);

#include "ProxyCredentialsDialogTest.moc"

// The window behind a real squid that demands NTLM: the configuration is loaded through it with
// the credentials of the proxy address, and a refusal is explained in the same message box.

#include <unistd.h>

#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "UiTests.h"
#include "WindowFixture.h"
#include "platform/ProxyFailure.h"
#include "run/MainThrd.h"
#include "support/LoopbackProxy.h"
#include "support/ScopedEnvironment.h"

using namespace tollmarsh;
using namespace tollmarsh::test;

namespace
{

QString NoConfigurationText()
{
    return QStringLiteral("You are not connected to Internet or configuration is bad - please update program "
                          "from web site ") +
           QUrl(QString::fromStdString(std::string(MakerWebSite()))).host() + QStringLiteral(" !");
}

} // namespace

class ProxyWindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        if (access("/usr/lib/squid/ntlm_fake_auth", X_OK) != 0)
            QSKIP("squid's NTLM helper is not installed");
    }

    void configurationLoadsThroughNtlmProxy()
    {
        ProxyPlacement place;
        place.Auth = ProxyAuth::Ntlm;
        const LoopbackProxy proxy(ProxyKind::Corporate, place);
        const ScopedSystemProxy system("http://CORP%5Cbob:Tm-w1ndow@127.0.0.1:" +
                                       std::to_string(proxy.Port()));
        WindowFixture fixture;
        fixture.Configuration.Mirrors = {CorporateOnlyUrl(fixture.Service.Port(), "/tollmarsh.cfg")};

        TMainForm& form = fixture.Show();

        QCOMPARE(fixture.Services.Messages, QStringList());
        QVERIFY(form.Start->isEnabled());
        QCOMPARE(fixture.Service.MirrorCount(), std::size_t{1});
        QVERIFY(proxy.WaitForAccessLog("bob"));
        QVERIFY(proxy.AccessLog().find("Tm-w1ndow") == std::string::npos);
    }

    void refusalIsExplainedBelowTheMessage()
    {
        ProxyPlacement place;
        place.Auth = ProxyAuth::Ntlm;
        const LoopbackProxy proxy(ProxyKind::Corporate, place);
        const ScopedSystemProxy system(proxy.Url());
        WindowFixture fixture;
        fixture.Configuration.Mirrors = {CorporateOnlyUrl(fixture.Service.Port(), "/tollmarsh.cfg")};

        TMainForm& form = fixture.Show();

        QCOMPARE(fixture.Services.Messages.size(), 1);
        const QStringList lines = fixture.Services.Messages.front().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], NoConfigurationText());
        QVERIFY2(lines[1].contains(QString::fromStdString(proxy.Address())), qPrintable(lines[1]));
        QVERIFY2(lines[1].contains(QStringLiteral("authentication")), qPrintable(lines[1]));
        QVERIFY(!form.Start->isEnabled());
        QCOMPARE(fixture.Service.MirrorCount(), std::size_t{0});
    }

    // A run whose checks the proxy refused: the run's message, then the line about the proxy;
    // the next run starts without the old failure.
    void refusedRunIsExplainedBelowItsMessage()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        MTProxyFailure refusal;
        refusal.Kind = MTProxyFailureKind::AuthenticationRefused;
        refusal.Proxy = "proxy.corp.example:3128";
        refusal.Schemes = "NTLM";
        RecordProxyFailure(refusal);

        form.ShowError("Program didn't tested all proxies");

        QCOMPARE(fixture.Services.Messages.size(), 1);
        const QStringList lines = fixture.Services.Messages.front().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("Program didn't tested all proxies"));
        QVERIFY2(lines[1].contains(QStringLiteral("proxy.corp.example:3128 refused authentication")),
                 qPrintable(lines[1]));

        ClearProxyFailure();
        form.ShowError("Can't open destination file for writing!");
        QCOMPARE(fixture.Services.Messages.last(), QStringLiteral("Can't open destination file for writing!"));
    }
};

TOLLMARSH_UI_TEST(ProxyWindowTest);

#include "ProxyWindowTest.moc"

// The window used with the keyboard alone: a visible focus mark on every control that takes the
// focus, Tab into the proxy types at the chosen one, the arrow keys choosing a type and stepping
// the timeout, and the web addresses opened with Enter or Space.

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "UiTests.h"
#include "WindowFixture.h"
#include "ui/LinkLabel.h"
#include "ui/UpDown.h"

using namespace tollmarsh;
using namespace tollmarsh::test;

namespace
{

// The controls of the current page (and Start) that Tab can reach.
QList<QWidget*> TabStops(TMainForm& form)
{
    QList<QWidget*> stops{form.Start};
    for (QWidget* widget : form.MainPageControl->currentWidget()->findChildren<QWidget*>())
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() && widget->isEnabled() &&
            !widget->objectName().isEmpty())
            stops << widget;
    return stops;
}

QWidget* Focused()
{
    return QApplication::focusWidget();
}

} // namespace

class KeyboardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void EveryFocusableControlShowsItsFocus()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        int checked = 0;
        for (int page = 0; page < form.MainPageControl->count(); ++page)
        {
            form.MainPageControl->setCurrentIndex(page);
            for (QWidget* control : TabStops(form))
            {
                control->clearFocus();
                QTRY_VERIFY(!control->hasFocus());
                const QImage without = control->grab().toImage();
                control->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(control->hasFocus());
                const QImage with = control->grab().toImage();
                QVERIFY2(with != without, qPrintable(control->objectName() + QStringLiteral(" shows no focus")));
                ++checked;
            }
        }
        // Start on each page, the Main page's edits, list and buttons, the timeout, a proxy type,
        // the check box, the memo and both web addresses.
        QVERIFY2(checked >= 18, qPrintable(QString::number(checked)));
    }

    void RadioGroupByKeyboard()
    {
        WindowFixture fixture;
        fixture.Service.SetConfiguration(fixture.Service.DefaultConfiguration());
        TMainForm& form = fixture.Show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.MainPageControl->setCurrentWidget(form.OptionsSheet);
        form.edTimeOut->setFocus(Qt::TabFocusReason);

        // Tab enters at the chosen type, not at the first one.
        QTest::keyClick(Focused(), Qt::Key_Tab);
        QCOMPARE(Focused(), form.rbptSOCKS);
        // Down and Right choose the next type, Up and Left the one before, round the group.
        QTest::keyClick(Focused(), Qt::Key_Down);
        QCOMPARE(Focused(), form.rbptHTTPS);
        QVERIFY(form.rbptHTTPS->isChecked() && !form.rbptSOCKS->isChecked());
        QTest::keyClick(Focused(), Qt::Key_Up);
        QTest::keyClick(Focused(), Qt::Key_Left);
        QCOMPARE(Focused(), form.rbptHTTP);
        QTest::keyClick(Focused(), Qt::Key_Left);
        QCOMPARE(Focused(), form.rbptemailsocks5);
        QVERIFY(form.rbptemailsocks5->isChecked());
        // A disabled type is passed over.
        form.rbptHTTP->setEnabled(false);
        QTest::keyClick(Focused(), Qt::Key_Right);
        QCOMPARE(Focused(), form.rbptSOCKS);
        // Leaving and coming back by Tab lands on the chosen type again.
        QTest::keyClick(Focused(), Qt::Key_Tab);
        QCOMPARE(Focused(), form.cbSort_RemoveDupes);
        QTest::keyClick(Focused(), Qt::Key_Backtab);
        QCOMPARE(Focused(), form.rbptSOCKS);
    }

    void ArrowsStepTheTimeout()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.MainPageControl->setCurrentWidget(form.OptionsSheet);
        QTest::keyClick(form.edTimeOut, Qt::Key_Up);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("21"));
        QTest::keyClick(form.edTimeOut, Qt::Key_Down);
        QTest::keyClick(form.edTimeOut, Qt::Key_Down);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("19"));
        form.TimeOutUpDown->SetPosition(30);
        QTest::keyClick(form.edTimeOut, Qt::Key_Up);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("30"));
        form.TimeOutUpDown->SetPosition(1);
        QTest::keyClick(form.edTimeOut, Qt::Key_Down);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("1"));
    }

    void WebAddressesByKeyboard()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.MainPageControl->setCurrentWidget(form.AboutSheet);
        form.mmInfo->setFocus(Qt::TabFocusReason);
        QTest::keyClick(Focused(), Qt::Key_Tab);
        QCOMPARE(Focused(), form.lbMainURL);
        QTest::keyClick(Focused(), Qt::Key_Return);
        QTest::keyClick(Focused(), Qt::Key_Tab);
        QCOMPARE(Focused(), form.lbMirrorURL);
        QTest::keyClick(Focused(), Qt::Key_Space);
        QTest::keyClick(Focused(), Qt::Key_Enter);
        // The keypad's Enter, as an X server sends it: with the keypad modifier.
        QTest::keyClick(Focused(), Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(fixture.Services.Urls, (QList<QUrl>{QUrl(form.lbMainURL->text()), QUrl(form.lbMirrorURL->text()),
                                                     QUrl(form.lbMirrorURL->text()), QUrl(form.lbMirrorURL->text())}));
        // The keys opened the addresses; they did not start a run.
        QCOMPARE(form.Tag, 0);
        QVERIFY(fixture.Services.Messages.isEmpty());
    }

    // Return and the keypad's Enter on a link of the news open it; they do not press Run.
    void NewsLinkByKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }

    void NewsLinkByKeyboard()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        WindowFixture fixture;
        fixture.Service.SetConfiguration(fixture.Service.DefaultConfiguration(
            {{"News", "about:<p>See <a href=\"http://news.example.org/today\">today</a></p>"}}));
        TMainForm& form = fixture.Show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.MainPageControl->currentWidget(), form.NewsSheet);
        QWidget* news = form.findChild<QWidget*>(QStringLiteral("NewsBrowser"));
        news->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(news->hasFocus());
        QTest::keyClick(news, Qt::Key_Tab);
        QTest::keyClick(Focused(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(fixture.Services.Urls, QList<QUrl>{QUrl(QStringLiteral("http://news.example.org/today"))});
        QCOMPARE(form.Tag, 0);
        QVERIFY(fixture.Services.Messages.isEmpty());
    }

    // The tabs take no focus, so the pages turn by Ctrl+Tab / Ctrl+PgDn (next) and Ctrl+Shift+Tab /
    // Ctrl+PgUp (before), round the end, from whatever control has the focus.
    void PagesTurnFromAnyControl_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("step");
        QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << 1;
        QTest::newRow("Ctrl+PgDn") << int(Qt::Key_PageDown) << int(Qt::ControlModifier) << 1;
        QTest::newRow("Ctrl+Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ControlModifier | Qt::ShiftModifier) << -1;
        QTest::newRow("Ctrl+PgUp") << int(Qt::Key_PageUp) << int(Qt::ControlModifier) << -1;
    }

    void PagesTurnFromAnyControl()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, step);
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTabWidget* pages = form.MainPageControl;
        const int count = pages->count();
        int checked = 0;
        for (int page = 0; page < count; ++page)
        {
            pages->setCurrentIndex(page);
            for (QWidget* control : TabStops(form))
            {
                pages->setCurrentIndex(page);
                control->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(control->hasFocus());
                QTest::keyClick(control, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
                const int expected = ((page + step) % count + count) % count;
                QVERIFY2(pages->currentIndex() == expected, qPrintable(control->objectName()));
                // The focus is on a control that can be seen, and the tabs never take it.
                QVERIFY(Focused() != nullptr && Focused()->isVisible());
                QVERIFY(!pages->tabBar()->hasFocus());
                QVERIFY(form.isAncestorOf(Focused()));
                ++checked;
            }
        }
        QVERIFY(checked >= 18);
        // Nothing else changed: no run started, no address opened.
        QCOMPARE(form.Tag, 0);
        QVERIFY(fixture.Services.Urls.isEmpty());
    }
};

TOLLMARSH_UI_TEST(KeyboardTest);

#include "KeyboardTest.moc"

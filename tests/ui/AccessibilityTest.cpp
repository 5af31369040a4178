// The window as a screen reader meets it, through Qt's accessibility interface: every control
// that takes the focus has a name, the edits, the list and the memo are named by their labels or
// their role, the pictures are described, and the up-down is a spin control with a value.

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>

#include "UiTests.h"
#include "WindowFixture.h"
#include "ui/LinkLabel.h"
#include "ui/NewsView.h"
#include "ui/UpDown.h"

using namespace tollmarsh;
using namespace tollmarsh::test;

namespace
{

// Returns empty when Qt has no accessible interface for the widget, so a missing interface fails
// the same checks as a missing name.
QString Name(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

} // namespace

class AccessibilityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void EveryFocusableControlHasAName()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        int named = 0;
        for (QWidget* widget : form.findChildren<QWidget*>())
        {
            // Only controls that take Tab focus and carry an object name are checked; unnamed
            // helper widgets are skipped.
            if (!(widget->focusPolicy() & Qt::TabFocus) || widget->objectName().isEmpty())
                continue;
            QVERIFY2(!Name(widget).isEmpty(), qPrintable(widget->objectName()));
            ++named;
        }
        // The lower bound keeps the test from passing vacuously if the search stops finding the
        // form's controls.
        QVERIFY(named >= 16);
    }

    // Each row gives a control's object name and the accessible name it must have. The value-label
    // rows expect the caption and the value joined.
    void NamesFromLabelsAndRoles_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::newRow("source edit") << "edFileSour" << "Source file(s)";
        QTest::newRow("source list") << "lbListSourFiles" << "List of source files";
        QTest::newRow("destination edit") << "edFileDest" << "Destination file";
        QTest::newRow("timeout edit") << "edTimeOut" << "Timeout (sec)";
        // The arrows take the edit's label text as their name.
        QTest::newRow("timeout arrows") << "TimeOutUpDown" << "Timeout (sec)";
        QTest::newRow("memo") << "mmInfo" << "About this program";
        QTest::newRow("news") << "NewsBrowser" << "News";
        QTest::newRow("run") << "Start" << "Run";
        QTest::newRow("proxy type") << "rbptemailsocks4" << "Mail-enabled SOCKS 4";
        QTest::newRow("build value") << "Label4" << "Build: 06 July 2004";
        QTest::newRow("version value") << "Label8" << "Version: 2.2.1";
        QTest::newRow("tested counter") << "lbCheckedProxies" << "Already tested and under testing proxies: 0";
        QTest::newRow("good counter") << "lbNumOfGoodProxies" << "Good proxies: 0";
    }

    void NamesFromLabelsAndRoles()
    {
        QFETCH(QString, control);
        QFETCH(QString, name);
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        QCOMPARE(Name(form.findChild<QWidget*>(control)), name);
    }

    void PicturesAreDescribed()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        for (QLabel* picture : {form.Image1, form.Image2})
        {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(picture);
            QVERIFY(accessible != nullptr);
            QCOMPARE(accessible->role(), QAccessible::Graphic);
            // Both a description and a name are required, so a picture has neither an empty
            // description nor an empty name.
            QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
            QVERIFY(!accessible->text(QAccessible::Name).isEmpty());
        }
    }

    // The counters are read with their captions as their figures change, and name the caption
    // as their label.
    void CountersReadWithTheirCaptions()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        // Only the figure is set as text; the expected names show that the caption is joined to
        // it.
        form.lbNumOfGoodProxies->setText(QStringLiteral("4"));
        form.lbCheckedProxies->setText(QStringLiteral("10000"));
        QCOMPARE(Name(form.lbNumOfGoodProxies), QStringLiteral("Good proxies: 4"));
        QCOMPARE(Name(form.lbCheckedProxies), QStringLiteral("Already tested and under testing proxies: 10000"));
        QAccessibleInterface* good = QAccessible::queryAccessibleInterface(form.lbNumOfGoodProxies);
        QCOMPARE(good->role(), QAccessible::StaticText);
        const auto labels = good->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        // The label relation must point at exactly one object, Label21.
        QCOMPARE(labels.front().first->object(), form.Label21);
    }

    // The web addresses are links, and their press action opens them.
    void WebAddressesAreLinks()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        for (TLinkLabel* link : {form.lbMainURL, form.lbMirrorURL})
        {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(link);
            QVERIFY(accessible != nullptr);
            QCOMPARE(accessible->role(), QAccessible::Link);
            QCOMPARE(accessible->text(QAccessible::Name), link->text());
            QAccessibleActionInterface* actions = accessible->actionInterface();
            QVERIFY(actions != nullptr);
            QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
            // Each press should add the link's text, as a URL, to fixture.Services.Urls, which the
            // comparison after the loop checks.
            actions->doAction(QAccessibleActionInterface::pressAction());
        }
        // QList equality also checks order and count: each link pressed once, the main link first.
        QCOMPARE(fixture.Services.Urls, (QList<QUrl>{QUrl(form.lbMainURL->text()), QUrl(form.lbMirrorURL->text())}));
    }

    // What cannot be seen is not in the tree: the hidden thread-count controls, and the "No news"
    // label under the news view; everything shown on those pages is.
    void HiddenControlsAreNotInTheTree()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        // Collects the objects of a widget's accessible children. It returns an empty list when
        // indexOfChild does not give back a child's own index, so an inconsistent tree fails the
        // checks that expect children.
        const auto childrenOf = [](QWidget* container) {
            QList<QObject*> children;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(container);
            for (int i = 0; i < accessible->childCount(); ++i)
            {
                QAccessibleInterface* child = accessible->child(i);
                children << child->object();
                if (accessible->indexOfChild(child) != i)
                    return QList<QObject*>{};
            }
            return children;
        };
        for (QWidget* page : {form.OptionsSheet, form.NewsSheet})
        {
            // Each page is made current first, so its widgets are visible and only the ones meant
            // to be hidden should be missing from the tree.
            form.MainPageControl->setCurrentWidget(page);
            QList<QObject*> all;
            for (QWidget* container : page->findChildren<QWidget*>())
                all << childrenOf(container);
            all << childrenOf(page);
            QList<QWidget*> hiddenOnes;
            hiddenOnes << form.Label19 << form.edNumThreads << form.NumThreadsUpDown << form.Label1;
            for (QWidget* hidden : hiddenOnes)
                QVERIFY2(!all.contains(hidden), qPrintable(hidden->objectName()));
        }
        const QList<QObject*> options = childrenOf(form.SecondOptions);
        QList<QObject*> seen;
        seen << form.edTimeOut << form.TimeOutUpDown << form.Label18 << form.rgProxyTypes << form.cbSort_RemoveDupes;
        for (QObject* shown : seen)
            QVERIFY2(options.contains(shown), qPrintable(shown->objectName()));
        // With the news view visible, it is the news page's only accessible child, and the label
        // under it is left out.
        QCOMPARE(childrenOf(form.NewsSheet), QList<QObject*>{form.NewsBrowser});
        // Without the view over it, the label is there again.
        form.NewsBrowser->setVisible(false);
        QCOMPARE(childrenOf(form.NewsSheet), QList<QObject*>{form.Label1});
    }

    void UpDownIsASpinControl()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(form.TimeOutUpDown);
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->role(), QAccessible::SpinBox);
        QAccessibleValueInterface* value = accessible->valueInterface();
        QVERIFY(value != nullptr);
        // 20, 1 and 30 are the up-down's starting value and its range.
        QCOMPARE(value->currentValue().toInt(), 20);
        QCOMPARE(value->minimumValue().toInt(), 1);
        QCOMPARE(value->maximumValue().toInt(), 30);
        // Setting the value through the accessible interface must change the edit's text, here
        // from 20 to 25.
        value->setCurrentValue(25);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("25"));
        QAccessibleActionInterface* actions = accessible->actionInterface();
        QVERIFY(actions != nullptr);
        // The increase action steps by one: 25 becomes 26, seen both in the edit and in the
        // accessible Value text.
        actions->doAction(QAccessibleActionInterface::increaseAction());
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("26"));
        QCOMPARE(accessible->text(QAccessible::Value), QStringLiteral("26"));
        // A value past the maximum is clamped: 99 gives 30.
        value->setCurrentValue(99);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("30"));
    }
};

TOLLMARSH_UI_TEST(AccessibilityTest);

#include "AccessibilityTest.moc"

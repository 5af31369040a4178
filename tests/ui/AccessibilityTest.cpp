// The window as a screen reader meets it, through Qt's accessibility interface: every control
// that takes the focus has a name, the edits, the list and the memo are named by their labels or
// their role, the pictures are described, and the up-down is a spin control with a value.

#include <QAccessible>
#include <QAccessibleValueInterface>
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
            if (!(widget->focusPolicy() & Qt::TabFocus) || widget->objectName().isEmpty())
                continue;
            QVERIFY2(!Name(widget).isEmpty(), qPrintable(widget->objectName()));
            ++named;
        }
        QVERIFY(named >= 16);
    }

    void NamesFromLabelsAndRoles_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::newRow("source edit") << "edFileSour" << "Source file(s)";
        QTest::newRow("source list") << "lbListSourFiles" << "List of source files";
        QTest::newRow("destination edit") << "edFileDest" << "Destination file";
        QTest::newRow("timeout edit") << "edTimeOut" << "Timeout (sec)";
        QTest::newRow("timeout arrows") << "TimeOutUpDown" << "Timeout (sec)";
        QTest::newRow("memo") << "mmInfo" << "About this program";
        QTest::newRow("news") << "NewsBrowser" << "News";
        QTest::newRow("run") << "Start" << "Run";
        QTest::newRow("proxy type") << "rbptemailsocks4" << "Mail-enabled SOCKS 4";
        QTest::newRow("build value") << "Label4" << "Build 06 July 2004";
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
            QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
            QVERIFY(!accessible->text(QAccessible::Name).isEmpty());
        }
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
        QCOMPARE(value->currentValue().toInt(), 20);
        QCOMPARE(value->minimumValue().toInt(), 1);
        QCOMPARE(value->maximumValue().toInt(), 30);
        value->setCurrentValue(25);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("25"));
        QAccessibleActionInterface* actions = accessible->actionInterface();
        QVERIFY(actions != nullptr);
        actions->doAction(QAccessibleActionInterface::increaseAction());
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("26"));
        QCOMPARE(accessible->text(QAccessible::Value), QStringLiteral("26"));
        value->setCurrentValue(99);
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("30"));
    }
};

TOLLMARSH_UI_TEST(AccessibilityTest);

#include "AccessibilityTest.moc"

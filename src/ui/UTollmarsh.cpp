#include "ui/UTollmarsh.h"

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "foundation/NotValid.h"
#include "foundation/TextUtils.h"
#include "net/ProxySettings.h"
#include "net/PutProxyList.h"
#include "platform/ProxyFailure.h"
#include "run/MainThrd.h"
#include "ui/CheckConfig.h"
#include "ui/ConfigurationLoad.h"
#include "ui/DesktopNotice.h"
#include "ui/LinkLabel.h"
#include "ui/NewsView.h"
#include "ui/PageKeys.h"
#include "ui/PngPixmap.h"
#include "ui/TextFit.h"
#include "ui/UiFonts.h"
#include "ui/UpDown.h"
#include "ui/WindowAccessibility.h"

#ifndef TOLLMARSH_WEBSITE
#define TOLLMARSH_WEBSITE "https://tollmarsh.example.org/"
#endif
#ifndef TOLLMARSH_HOMEPAGE
#define TOLLMARSH_HOMEPAGE "https://tollmarsh.example.org/tollmarsh/"
#endif
#ifndef TOLLMARSH_CHECKER_SITE
#define TOLLMARSH_CHECKER_SITE "https://checker.tollmarsh.example.org/"
#endif
#ifndef TOLLMARSH_EMAIL
#define TOLLMARSH_EMAIL "support@tollmarsh.example.org"
#endif

namespace tollmarsh
{

namespace
{

enum class Kind
{
    Label,
    Edit,
    Button,
    ListBox,
    CheckBox,
    Radio,
    GroupBox,
    Panel,
    UpDown,
    Memo,
    Link,
    Picture,
    News,
};

enum Flag : unsigned
{
    fNone = 0,
    fCentre = 1u << 0,
    fRight = 1u << 1,
    fHidden = 1u << 2,
    fReadOnly = 1u << 3,
    fChecked = 1u << 4,
};

// One control: its name (the object name), kind, container, place relative to the container,
// text, hint, and what screen readers call it where its own text does not say it: the label
// that names it (the name of a label row; it also becomes the label's buddy) or the words
// themselves (pictures are described by them).
struct ControlRow
{
    const char* Name;
    Kind Type;
    const char* Parent;
    int X, Y, W, H;
    const char* Text;
    const char* Hint;
    unsigned Flags;
    const char* Accessible;
};

// The pages' controls in creation order, which is also their tab order.
const ControlRow kControls[] = {
    // Main
    {"lbSourceFile", Kind::Label, "MainSheet", 8, 8, 305, 17, "Source file(s):", "", fCentre, nullptr},
    {"edFileSour", Kind::Edit, "MainSheet", 8, 24, 305, 21, "", "Source and destination files should not be the same!", fNone, "lbSourceFile"},
    {"bAddOneSourFile", Kind::Button, "MainSheet", 330, 24, 57, 21, "Add File", "Add one source file", fNone, nullptr},
    {"lbListSourFiles", Kind::ListBox, "MainSheet", 8, 48, 305, 97, "", "", fNone, "List of source files"},
    {"bAddSourFiles", Kind::Button, "MainSheet", 330, 64, 57, 21, "Add...", "Add source file(s)", fNone, nullptr},
    {"bRemoveSourFiles", Kind::Button, "MainSheet", 330, 88, 57, 21, "Remove", "Remove selected source file(s)", fNone, nullptr},
    {"bClearSourFiles", Kind::Button, "MainSheet", 330, 112, 57, 21, "Clear", "Clear list of source files", fNone, nullptr},
    {"Label2", Kind::Label, "MainSheet", 12, 152, 300, 17, "Destination file:", "", fCentre, nullptr},
    {"edFileDest", Kind::Edit, "MainSheet", 12, 168, 305, 21, "", "Source & destination files should not be the same!", fNone, "Label2"},
    {"BrowseDest", Kind::Button, "MainSheet", 334, 168, 57, 21, "Browse...", "", fNone, nullptr},
    {"Label12", Kind::Label, "MainSheet", 16, 192, 233, 17, "Already tested and under testing proxies:", "", fRight, nullptr},
    {"lbCheckedProxies", Kind::Label, "MainSheet", 257, 192, 68, 17, "0", "", fRight, "Label12"},
    {"Label21", Kind::Label, "MainSheet", 78, 208, 171, 17, "Good proxies:", "", fRight, nullptr},
    {"lbNumOfGoodProxies", Kind::Label, "MainSheet", 257, 208, 68, 17, "0", "", fRight, "Label21"},
    // Options
    {"SecondOptions", Kind::Panel, "OptionsSheet", 16, 8, 377, 193, "", "", fNone, "Options"},
    {"edTimeOut", Kind::Edit, "SecondOptions", 124, 15, 31, 21, "20", "", fReadOnly, "Label18"},
    {"TimeOutUpDown", Kind::UpDown, "SecondOptions", 155, 15, 15, 21, "", "", fNone, "Label18"},
    {"Label18", Kind::Label, "SecondOptions", 180, 18, 73, 15, "Timeout (sec)", "", fNone, nullptr},
    {"Label19", Kind::Label, "SecondOptions", 245, 18, 73, 15, "Max.Threads:", "", fRight | fHidden, nullptr},
    {"edNumThreads", Kind::Edit, "SecondOptions", 325, 15, 31, 21, "3", "", fReadOnly | fHidden, "Label19"},
    {"NumThreadsUpDown", Kind::UpDown, "SecondOptions", 356, 15, 15, 21, "", "", fHidden, "Label19"},
    {"rgProxyTypes", Kind::GroupBox, "SecondOptions", 16, 56, 345, 105, "The type of proxies",
     "If some proxy types are disabled - now program can't check this type of proxies", fNone, nullptr},
    {"rbptHTTP", Kind::Radio, "rgProxyTypes", 32, 16, 121, 17, "All HTTP(S)", "All HTTP proxies: anonymous, elite, HTTPS", fNone, nullptr},
    {"rbptSOCKS", Kind::Radio, "rgProxyTypes", 176, 16, 121, 17, "All SOCKS", "All SOCKS proxies - SOCKS 4 / SOCKS 5", fChecked, nullptr},
    {"rbptHTTPS", Kind::Radio, "rgProxyTypes", 32, 48, 121, 17, "HTTPS (CONNECT)", "HTTP + SSL, for opens https:// URLs and for ICQ", fNone, nullptr},
    {"rbptemailhttps", Kind::Radio, "rgProxyTypes", 176, 48, 137, 17, "Mail-enabled HTTPS",
     "HTTPS (CONNECT) proxies with enabled connections to port 25 (SMTP)", fNone, nullptr},
    {"rbptsocks4", Kind::Radio, "rgProxyTypes", 32, 64, 137, 17, "SOCKS 4", "simple Socks 4 proxies", fNone, nullptr},
    {"rbptemailsocks4", Kind::Radio, "rgProxyTypes", 176, 64, 137, 17, "Mail-enabled SOCKS 4",
     "Socks 4 proxies with enabled connections to port 25 (SMTP)", fNone, nullptr},
    {"rbptsocks5", Kind::Radio, "rgProxyTypes", 32, 80, 137, 17, "SOCKS 5", "simple Socks 5 proxies", fNone, nullptr},
    {"rbptemailsocks5", Kind::Radio, "rgProxyTypes", 176, 80, 137, 17, "Mail-enabled SOCKS 5",
     "Socks 5 proxies with enabled connections to port 25 (SMTP)", fNone, nullptr},
    {"cbSort_RemoveDupes", Kind::CheckBox, "SecondOptions", 111, 168, 156, 17, "Sort and remove duplicates", "", fChecked, nullptr},
    // About
    {"Image1", Kind::Picture, "AboutSheet", 8, 24, 32, 32, ":/images/Image1.png", "", fCentre, "Picture: a shield with a tick, a proxy that passed its check"},
    {"Image2", Kind::Picture, "AboutSheet", 43, 8, 32, 32, ":/images/Image2.png", "", fCentre, "Picture: a network plug, the way to the Internet through the office proxy"},
    {"Label6", Kind::Label, "AboutSheet", 88, 32, 89, 17, "Build:", "", fRight, nullptr},
    {"Label4", Kind::Label, "AboutSheet", 184, 32, 177, 17, "06 July 2004", "", fNone, "Label6"},
    {"Label7", Kind::Label, "AboutSheet", 88, 56, 89, 17, "Version:", "", fRight, nullptr},
    {"Label8", Kind::Label, "AboutSheet", 184, 56, 177, 17, "2.2.1", "release", fNone, "Label7"},
    {"mmInfo", Kind::Memo, "AboutSheet", 0, 80, 401, 98, "", "", fReadOnly, "About this program"},
    {"lbMainURL", Kind::Link, "AboutSheet", 0, 184, 145, 17, TOLLMARSH_HOMEPAGE, "The main URL of homepage", fCentre, nullptr},
    {"lbMirrorURL", Kind::Link, "AboutSheet", 200, 184, 201, 17, TOLLMARSH_CHECKER_SITE,
     "Online proxy checker: " TOLLMARSH_CHECKER_SITE, fCentre, nullptr},
    // News
    {"Label1", Kind::Label, "NewsSheet", 120, 80, 161, 49, "No news", "", fCentre, nullptr},
    {"NewsBrowser", Kind::News, "NewsSheet", 0, 0, 401, 225, "", "", fNone, "News"},
};

// The proxy types in the order in which the configuration is asked about them and in which the
// selected button is looked for at a start.
struct ProxyTypeRow
{
    const char* Button;
    const char* Name;
    bool (MTProxyListPut::*Usable)() const;
    std::string (MTProxyListPut::*Address)();
};

const ProxyTypeRow kProxyTypes[] = {
    {"rbptHTTP", "http", &MTProxyListPut::HasHttp, &MTProxyListPut::GetHttpUrl},
    {"rbptSOCKS", "socks", &MTProxyListPut::HasSocks, &MTProxyListPut::GetSocksUrl},
    {"rbptsocks4", "socks4", &MTProxyListPut::HasSocks4, &MTProxyListPut::GetSocks4Url},
    {"rbptsocks5", "socks5", &MTProxyListPut::HasSocks5, &MTProxyListPut::GetSocks5Url},
    {"rbptHTTPS", "https", &MTProxyListPut::HasHttps, &MTProxyListPut::GetHttpsUrl},
    {"rbptemailsocks4", "emailsocks4", &MTProxyListPut::HasEmailSocks4, &MTProxyListPut::GetEmailSocks4Url},
    {"rbptemailsocks5", "emailsocks5", &MTProxyListPut::HasEmailSocks5, &MTProxyListPut::GetEmailSocks5Url},
    {"rbptemailhttps", "emailhttps", &MTProxyListPut::HasEmailHttps, &MTProxyListPut::GetEmailHttpsUrl},
};

constexpr const char* kOpenFilter =
    "Text and HTML Files|*.txt;*.htm;*.html;*.shtml;*.phtml;*.asp;*.xml;*.htt;*.mht;*.eml;*.php;*.pl;*.hta;*.php3|"
    "Text Files (*.txt)|*.txt|"
    "HTML Files (*.htm *.html *.shtml *.phtml *.asp *.xml *.htt *.mht *.eml *.php *.pl *.hta *.php3)|"
    "*.htm;*.html;*.shtml;*.phtml;*.asp;*.xml;*.htt;*.mht;*.eml;*.php;*.pl;*.hta;*.php3|"
    "All Files (*.*)|*.*";
// A destination ending in .json or .csv is written in that format.
constexpr const char* kSaveFilter =
    "Text Files (*.txt)|*.txt|JSON Files (*.json)|*.json|CSV Files (*.csv)|*.csv|All Files (*.*)|*.*";

constexpr int kControllerPollMs = 20;
// The height of an entry of the source list.
constexpr int kListItemHeight = 13;
// The width of a page of the page control.
constexpr int kPageWidth = 401;

QString Text(const char* text)
{
    return QString::fromUtf8(text);
}

QString FromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string ToStd(const QString& text)
{
    return text.toStdString();
}

// Blanks and control characters off both ends.
QString TrimBlanks(const QString& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first].unicode() <= 32)
        ++first;
    while (last > first && text[last - 1].unicode() <= 32)
        --last;
    return text.mid(first, last - first);
}

// Relative to the current folder, "." and ".." resolved by the text alone; empty stays empty.
QString FullPathName(const QString& name)
{
    if (name.isEmpty())
        return name;
    try
    {
        return FromStd(std::filesystem::absolute(ToStd(name)).lexically_normal().string());
    }
    catch (const std::filesystem::filesystem_error&)
    {
        return name;
    }
}

// A label's text as the name of the control it labels: without the closing colon.
QString AccessibleNameOf(const QString& caption)
{
    QString name = caption.trimmed();
    if (name.endsWith(QLatin1Char(':')))
        name.chop(1);
    return name;
}

// The folder part of a file name, with its final delimiter.
QString FilePath(const QString& name)
{
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : name.left(slash + 1);
}

QString NoConfigurationMessage()
{
    std::string_view host = MakerWebSite();
    if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos)
        host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find('/'));
    return QStringLiteral("You are not connected to Internet or configuration is bad - please update program "
                          "from web site ") +
           FromStd(std::string(host)) + QStringLiteral(" !");
}

// The containers whose children the enable walk visits: panels, group boxes, plain widgets.
// Composite controls (edits, lists, memos) are single controls to it.
bool HoldsControls(const QWidget* widget)
{
    const QMetaObject* type = widget->metaObject();
    return qobject_cast<const QGroupBox*>(widget) != nullptr || type == &QFrame::staticMetaObject ||
           type == &QWidget::staticMetaObject;
}

void SetChildrenEnabled(QWidget* container, bool enabled)
{
    const bool groupBox = qobject_cast<QGroupBox*>(container) != nullptr;
    for (QObject* object : container->children())
    {
        auto* child = qobject_cast<QWidget*>(object);
        if (child == nullptr)
            continue;
        if (qobject_cast<QLabel*>(child) == nullptr)
            child->setEnabled(enabled);
        if (HoldsControls(child) && !groupBox)
            SetChildrenEnabled(child, enabled);
    }
}

} // namespace

TMainForm::TMainForm(TUiServices* services, MTProxyListPut* configuration, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      Services(services != nullptr ? services : &DefaultUiServices()),
      Configuration(configuration != nullptr ? configuration : &gProxyListPut)
{
    InstallWindowAccessibility();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Tollmarsh"));
    setFixedSize(411, 349);
    move(213, 114);
    setFont(TUiFonts::Base());

    OpenFileDialog.Name = QStringLiteral("OpenFileDialog");
    OpenFileDialog.Filter = Text(kOpenFilter);
    OpenFileDialog.MultiSelect = true;
    OpenFileDialog.PathMustExist = true;
    OpenFileDialog.FileMustExist = true;
    OpenFileDialog.NoTestFileCreate = true;
    OpenFileDialog.ReadOnlyTicked = true;
    SaveFileDialog.Name = QStringLiteral("SaveFileDialog");
    SaveFileDialog.Filter = Text(kSaveFilter);
    SaveFileDialog.DefaultExt = QStringLiteral("txt");
    SaveFileDialog.OverwritePrompt = true;
    SaveFileDialog.CreatePrompt = true;
    SaveFileDialog.PathMustExist = true;
    SaveFileDialog.NoReadOnlyReturn = true;

    CreateControls();
    ConnectHandlers();
    FormCreate();
}

TMainForm::~TMainForm()
{
    // The controller refers to this window: its run must be over before the window goes.
    if (gMainThread)
    {
        gMainThread->Stop();
        WaitForController();
    }
}

void TMainForm::CreateControls()
{
    TopPanel = new QLabel(QStringLiteral("Tollmarsh"), this);
    TopPanel->setObjectName(QStringLiteral("TopPanel"));
    TopPanel->setGeometry(0, 0, 411, 25);
    TopPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    TopPanel->setAlignment(Qt::AlignCenter);
    TopPanel->setFont(TUiFonts::FitText(TUiFonts::Sans(21, true), TopPanel->text(), 405, 23));
    QPalette green = TopPanel->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        green.setColor(group, QPalette::WindowText, QColor(0, 128, 0));
    TopPanel->setPalette(green);
    TopPanel->setEnabled(false);

    MainPageControl = new QTabWidget(this);
    MainPageControl->setObjectName(QStringLiteral("MainPageControl"));
    MainPageControl->setGeometry(0, 25, 411, 305);
    MainPageControl->setFocusPolicy(Qt::NoFocus);
    MainPageControl->tabBar()->setFocusPolicy(Qt::NoFocus);
    MainPageControl->setUsesScrollButtons(false);
    const struct
    {
        QWidget** Page;
        const char* Name;
        const char* Caption;
    } pages[] = {{&MainSheet, "MainSheet", "Main"},
                 {&OptionsSheet, "OptionsSheet", "Options"},
                 {&AboutSheet, "AboutSheet", "About"},
                 {&NewsSheet, "NewsSheet", "News"}};
    for (const auto& page : pages)
    {
        *page.Page = new QWidget();
        (*page.Page)->setObjectName(Text(page.Name));
        MainPageControl->addTab(*page.Page, Text(page.Caption));
    }

    for (const ControlRow& row : kControls)
    {
        auto* parent = findChild<QWidget*>(Text(row.Parent));
        QWidget* control = nullptr;
        const QString text = Text(row.Text);
        const Qt::Alignment horizontal = (row.Flags & fCentre) != 0  ? Qt::AlignHCenter
                                         : (row.Flags & fRight) != 0 ? Qt::AlignRight
                                                                     : Qt::AlignLeft;
        switch (row.Type)
        {
        case Kind::Label:
        {
            auto* label = new QLabel(text, parent);
            label->setAlignment(horizontal | Qt::AlignTop);
            // A run disables the pages' containers but keeps the labels enabled: they are drawn
            // as enabled whatever their container's state.
            QPalette palette = label->palette();
            for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
                palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
            label->setPalette(palette);
            control = label;
            break;
        }
        case Kind::Link:
        {
            auto* label = new TLinkLabel(parent);
            label->setText(text);
            label->setAlignment(horizontal | Qt::AlignTop);
            label->setFont(TUiFonts::BaseBold());
            control = label;
            break;
        }
        case Kind::Picture:
        {
            auto* picture = new QLabel(parent);
            // Drawn for the screen's pixels, not a 32-pixel bitmap blown up.
            picture->setPixmap(LoadPicture(text, qApp->devicePixelRatio()));
            picture->setAlignment(Qt::AlignCenter);
            control = picture;
            break;
        }
        case Kind::Edit:
        {
            auto* edit = new QLineEdit(text, parent);
            edit->setReadOnly((row.Flags & fReadOnly) != 0);
            control = edit;
            break;
        }
        case Kind::Button:
            control = new QPushButton(text, parent);
            break;
        case Kind::ListBox:
        {
            auto* list = new QListWidget(parent);
            list->setSelectionMode(QAbstractItemView::ExtendedSelection);
            list->setSortingEnabled(false);
            // Long names are shown whole and scrolled to sideways, never cut short.
            list->setTextElideMode(Qt::ElideNone);
            list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
            list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            control = list;
            break;
        }
        case Kind::CheckBox:
        {
            auto* box = new QCheckBox(text, parent);
            box->setChecked((row.Flags & fChecked) != 0);
            control = box;
            break;
        }
        case Kind::Radio:
        {
            auto* button = new QRadioButton(text, parent);
            button->setChecked((row.Flags & fChecked) != 0);
            control = button;
            break;
        }
        case Kind::GroupBox:
            control = new QGroupBox(text, parent);
            break;
        case Kind::Panel:
        {
            // A lowered bevel with a spaced inner one: an etched box, whose dark and light lines
            // show on every side (a plain sunken panel's light edges vanish on a light face).
            auto* panel = new QFrame(parent);
            panel->setFrameStyle(QFrame::Box | QFrame::Sunken);
            panel->setLineWidth(1);
            panel->setMidLineWidth(0);
            control = panel;
            break;
        }
        case Kind::UpDown:
            control = new TUpDown(parent);
            break;
        case Kind::News:
            control = new TNewsView(parent);
            break;
        case Kind::Memo:
        {
            auto* memo = new QPlainTextEdit(parent);
            memo->setReadOnly(true);
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            memo->setTabChangesFocus(true);
            memo->setFocusPolicy(Qt::StrongFocus);
            control = memo;
            break;
        }
        }
        control->setObjectName(Text(row.Name));
        control->setGeometry(row.X, row.Y, row.W, row.H);
        if (*row.Hint != 0)
            control->setToolTip(Text(row.Hint));
        if ((row.Flags & fHidden) != 0)
            control->setVisible(false);
    }

    const auto bind = [this](auto*& field, const char* name) {
        field = findChild<std::remove_reference_t<decltype(*field)>*>(Text(name));
        Q_ASSERT(field != nullptr);
    };
    bind(lbSourceFile, "lbSourceFile");
    bind(edFileSour, "edFileSour");
    bind(bAddOneSourFile, "bAddOneSourFile");
    bind(lbListSourFiles, "lbListSourFiles");
    bind(bAddSourFiles, "bAddSourFiles");
    bind(bRemoveSourFiles, "bRemoveSourFiles");
    bind(bClearSourFiles, "bClearSourFiles");
    bind(Label2, "Label2");
    bind(edFileDest, "edFileDest");
    bind(BrowseDest, "BrowseDest");
    bind(Label12, "Label12");
    bind(lbCheckedProxies, "lbCheckedProxies");
    bind(Label21, "Label21");
    bind(lbNumOfGoodProxies, "lbNumOfGoodProxies");
    bind(SecondOptions, "SecondOptions");
    bind(edTimeOut, "edTimeOut");
    bind(TimeOutUpDown, "TimeOutUpDown");
    bind(Label18, "Label18");
    bind(Label19, "Label19");
    bind(edNumThreads, "edNumThreads");
    bind(NumThreadsUpDown, "NumThreadsUpDown");
    bind(rgProxyTypes, "rgProxyTypes");
    bind(rbptHTTP, "rbptHTTP");
    bind(rbptSOCKS, "rbptSOCKS");
    bind(rbptHTTPS, "rbptHTTPS");
    bind(rbptemailhttps, "rbptemailhttps");
    bind(rbptsocks4, "rbptsocks4");
    bind(rbptemailsocks4, "rbptemailsocks4");
    bind(rbptsocks5, "rbptsocks5");
    bind(rbptemailsocks5, "rbptemailsocks5");
    bind(cbSort_RemoveDupes, "cbSort_RemoveDupes");
    bind(Image1, "Image1");
    bind(Image2, "Image2");
    bind(Label6, "Label6");
    bind(Label4, "Label4");
    bind(Label7, "Label7");
    bind(Label8, "Label8");
    bind(mmInfo, "mmInfo");
    bind(lbMainURL, "lbMainURL");
    bind(lbMirrorURL, "lbMirrorURL");
    bind(Label1, "Label1");
    bind(NewsBrowser, "NewsBrowser");

    // Names for screen readers where a control's own text does not give one.
    for (const ControlRow& row : kControls)
    {
        if (row.Accessible == nullptr)
            continue;
        auto* control = findChild<QWidget*>(Text(row.Name));
        auto* label = findChild<QLabel*>(Text(row.Accessible));
        if (label == nullptr)
        {
            control->setAccessibleName(Text(row.Accessible));
            if (row.Type == Kind::Picture)
                control->setAccessibleDescription(Text(row.Accessible));
            continue;
        }
        // A value shown by a label is read after its caption ("Good proxies: 4"), as it changes.
        if (auto* value = qobject_cast<QLabel*>(control))
            TieValueToCaption(value, label);
        else
        {
            label->setBuddy(control);
            control->setAccessibleName(AccessibleNameOf(label->text()));
        }
    }

    // The up-downs show their position in their edits.
    TimeOutUpDown->SetRange(1, 30);
    TimeOutUpDown->SetPosition(20);
    TimeOutUpDown->SetAssociate(edTimeOut);
    NumThreadsUpDown->SetRange(1, 5);
    NumThreadsUpDown->SetPosition(3);
    NumThreadsUpDown->SetAssociate(edNumThreads);

    // The About page's large captions, in sizes that fit their places with the fonts at hand; the
    // rows lie 24 pixels apart, so no caption is higher than that.
    constexpr int kAboutRowPitch = 24;
    for (QLabel* caption : {Label6, Label7})
    {
        caption->setFont(TUiFonts::FitText(TUiFonts::Sans(22, true), caption->text(), caption->width(), kAboutRowPitch));
        caption->resize(caption->width(), std::max(17, QFontMetrics(caption->font()).height()));
    }
    QPalette blue = Label4->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
    for (QLabel* value : {Label4, Label8})
    {
        value->setFont(TUiFonts::FitText(TUiFonts::Mono(20, true), value->text(), value->width(), kAboutRowPitch));
        value->resize(value->width(), std::max(17, QFontMetrics(value->font()).height()));
        value->setPalette(blue);
    }
    // Captions and values differ in font; their texts stand on one line all the same.
    AlignBaselines(Label6, Label4);
    AlignBaselines(Label7, Label8);
    Label1->setFont(TUiFonts::FitText(TUiFonts::Sans(50, false), Label1->text(), Label1->width(), Label1->height()));

    // The places were made for a narrower font: every text that does not fit takes free room from
    // its row, or a smaller size. The two web addresses share one row of the About page.
    for (const ControlRow& row : kControls)
    {
        auto* control = findChild<QWidget*>(Text(row.Name));
        if ((row.Flags & fHidden) == 0 && row.Type != Kind::Link && !ControlText(control).isEmpty())
            FitToNeighbours(control);
    }
    PlaceInRow(lbMainURL, lbMirrorURL, kPageWidth);

    Start = new QPushButton(QStringLiteral("Run"), this);
    Start->setObjectName(QStringLiteral("Start"));
    Start->setGeometry(176, 282, 65, 33);
    Start->setDefault(true);
    Start->raise();

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setGeometry(0, 330, 411, 19);
    StatusBar->setSizeGripEnabled(false);
    StatusBar->showMessage(QStringLiteral("Ready to work"));

    MyTimer = new QTimer(this);
    MyTimer->setObjectName(QStringLiteral("MyTimer"));
    MyTimer->setInterval(1000);

    MainPageControl->setCurrentWidget(AboutSheet);
}

void TMainForm::ConnectHandlers()
{
    connect(bAddOneSourFile, &QPushButton::clicked, this, &TMainForm::bAddOneSourFileClick);
    connect(bAddSourFiles, &QPushButton::clicked, this, &TMainForm::bAddSourFilesClick);
    connect(bRemoveSourFiles, &QPushButton::clicked, this, &TMainForm::bRemoveSourFilesClick);
    connect(bClearSourFiles, &QPushButton::clicked, this, &TMainForm::bClearSourFilesClick);
    connect(BrowseDest, &QPushButton::clicked, this, &TMainForm::BrowseDestClick);
    connect(lbMainURL, &TLinkLabel::Clicked, this, &TMainForm::lbMainURLClick);
    connect(lbMirrorURL, &TLinkLabel::Clicked, this, &TMainForm::lbMirrorURLClick);
    connect(Start, &QPushButton::clicked, this, &TMainForm::StartClick);
    NewsBrowser->SetLinkHandler([this](const QUrl& url) { Services->OpenUrl(url); });
    connect(MyTimer, &QTimer::timeout, this, &TMainForm::MyTimerTimer);
    edTimeOut->installEventFilter(this);
    lbListSourFiles->installEventFilter(this);
    edNumThreads->installEventFilter(this);
    for (QRadioButton* radio : ProxyTypeButtons())
    {
        radio->installEventFilter(this);
        connect(radio, &QRadioButton::toggled, this, &TMainForm::UpdateRadioTabStop);
    }
    UpdateRadioTabStop();
    InstallPageKeys(MainPageControl, this);
    // A plain window has no default button: Enter and Return press Start.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)})
    {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &TMainForm::PressDefaultButton);
    }
}

void TMainForm::PressDefaultButton()
{
    // A focused button takes Enter itself, as the default button would.
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    QPushButton* target = focused != nullptr && isAncestorOf(focused) ? focused : Start;
    if (target->isEnabled() && target->isVisible())
        target->click();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (LoadingConfiguration && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
    {
        Configuration->Aborted = true;
        return true;
    }
    if (event->type() == QEvent::KeyPress && (watched == edTimeOut || watched == edNumThreads))
    {
        // edTimeOutKeyPress, edNumThreadsKeyPress: "+" and "-" step the up-down; the edit is
        // read-only, so other keys change nothing.
        TUpDown* upDown = watched == edTimeOut ? TimeOutUpDown : NumThreadsUpDown;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The arrow keys step it too, as in a spin box.
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)
        {
            upDown->Step(key->key() == Qt::Key_Up ? 1 : -1);
            return true;
        }
        if (key->text() == QStringLiteral("+"))
        {
            upDown->Step(1);
            return true;
        }
        if (key->text() == QStringLiteral("-"))
        {
            upDown->Step(-1);
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && watched == lbListSourFiles)
    {
        // The list has one column: Left and Right scroll a long name sideways.
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Left || key->key() == Qt::Key_Right) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
        {
            lbListSourFiles->horizontalScrollBar()->triggerAction(key->key() == Qt::Key_Right
                                                                      ? QAbstractSlider::SliderSingleStepAdd
                                                                      : QAbstractSlider::SliderSingleStepSub);
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && watched->parent() == rgProxyTypes)
    {
        // The arrow keys move to the next usable proxy type and choose it, as radio buttons do
        // on the desktop.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Right)
        {
            const QList<QRadioButton*> radios = ProxyTypeButtons();
            const int step = key == Qt::Key_Down || key == Qt::Key_Right ? 1 : -1;
            const auto count = static_cast<int>(radios.size());
            const int from = static_cast<int>(radios.indexOf(static_cast<QRadioButton*>(watched)));
            for (int i = 1; i < count; ++i)
            {
                QRadioButton* next = radios[((from + step * i) % count + count) % count];
                if (next->isEnabled())
                {
                    next->setChecked(true);
                    next->setFocus(Qt::TabFocusReason);
                    break;
                }
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QList<QRadioButton*> TMainForm::ProxyTypeButtons() const
{
    return rgProxyTypes->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly);
}

void TMainForm::UpdateRadioTabStop()
{
    // Tab enters the group at its chosen button (the first usable one when the chosen one is
    // disabled); the others are reached with the arrow keys or the mouse.
    const QList<QRadioButton*> radios = ProxyTypeButtons();
    QRadioButton* stop = nullptr;
    for (QRadioButton* radio : radios)
        if (radio->isChecked() && radio->isEnabled())
            stop = radio;
    for (QRadioButton* radio : radios)
        if (stop == nullptr && radio->isEnabled())
            stop = radio;
    for (QRadioButton* radio : radios)
        radio->setFocusPolicy(radio == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

void TMainForm::FormCreate() {}

void TMainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!Shown)
    {
        Shown = true;
        FormShow();
    }
}

void TMainForm::FormShow()
{
    gMainThread.reset();
    NewsBrowser->Navigate("about:<h1 align=\"center\">No news</h1>");
    if (CheckConfiguration != nullptr)
    {
        CheckConfiguration->show();
        // Drawn at once rather than at the next update request.
        CheckConfiguration->repaint();
        QCoreApplication::processEvents();
    }
    // The download runs on a thread of its own: started with the program, else now that the
    // splash is up.
    std::optional<TConfigurationLoad> ownLoad;
    TConfigurationLoad* load = ConfigurationLoad;
    if (load == nullptr || &load->Configuration() != Configuration)
        load = &ownLoad.emplace(*Configuration);
    bool loaded = false;
    {
        // The UI thread handles its events while it waits, so the splash stays painted. Closing
        // the splash, or Esc in any window meanwhile, abandons the download and the mirrors not
        // yet tried: the start-up ends as without a configuration.
        QMetaObject::Connection cancel;
        if (CheckConfiguration != nullptr)
            cancel = connect(CheckConfiguration, &TCheckConfiguration::Cancelled, this,
                             [this] { Configuration->Aborted = true; });
        LoadingConfiguration = true;
        qApp->installEventFilter(this);
        const auto restore = [this, &cancel] {
            qApp->removeEventFilter(this);
            LoadingConfiguration = false;
            disconnect(cancel);
            Configuration->Aborted = false;
        };
        try
        {
            loaded = load->Wait();
        }
        catch (...)
        {
            restore();
            throw;
        }
        restore();
    }
    if (!loaded)
    {
        ShowMessage(WithProxyFailure(NoConfigurationMessage()));
        Start->setEnabled(false);
    }
    if (CheckConfiguration != nullptr)
        CheckConfiguration->hide();
    SetSettings();
    FillAboutText();
}

void TMainForm::FillAboutText()
{
    const QStringList lines = {
        QStringLiteral("This program is ESPECIALLY and ONLY for users that have corporate proxy and can't test "
                       "proxies by using standard proxy checkers."),
        QStringLiteral("If you are connected to the Internet directly, please use our direct proxy checkers: ") +
            Text(TOLLMARSH_WEBSITE),
        QString(),
        QStringLiteral("If you diagnose error(s) in program please send e-mail us."),
        QStringLiteral("Home pages: ") + Text(TOLLMARSH_HOMEPAGE) + QStringLiteral(" , ") + Text(TOLLMARSH_WEBSITE),
        QStringLiteral("E-mail: ") + Text(TOLLMARSH_EMAIL),
    };
    mmInfo->setPlainText(lines.join(QLatin1Char('\n')));
}

void TMainForm::SetSettings()
{
    const std::int32_t maxThreads = Configuration->GetMaxThreads();
    // A proposal of 100000 would start as many threads; the command line caps it alike.
    if (maxThreads > 0)
        edNumThreads->setText(QString::number(std::min(maxThreads, kMaxProposedThreads)));
    const std::string news = Configuration->GetNews();
    if (!news.empty())
    {
        NewsBrowser->setVisible(true);
        MainPageControl->setCurrentWidget(NewsSheet);
        NewsBrowser->Navigate(news);
    }
    for (const ProxyTypeRow& type : kProxyTypes)
    {
        if (!(Configuration->*type.Usable)())
            findChild<QRadioButton*>(Text(type.Button))->setEnabled(false);
    }
    UpdateRadioTabStop();
}

void TMainForm::bAddOneSourFileClick()
{
    edFileSour->setText(TrimBlanks(edFileSour->text()));
    if (edFileSour->text().isEmpty())
        return;
    edFileSour->setText(FullPathName(edFileSour->text()));
    const QString name = edFileSour->text();
    if (!ListHolds(name))
        AppendSource(name);
    if (edFileDest->text().isEmpty())
        edFileDest->setText(FilePath(name));
    // Every way a name enters the list updates its extent, so a long name typed here can be
    // scrolled to at once, as one added with "Add..." can.
    lbListSourFilesUpdate();
}

void TMainForm::bAddSourFilesClick()
{
    const QStringList chosen = Services->RunOpenDialog(this, OpenFileDialog);
    if (!chosen.isEmpty())
    {
        for (const QString& file : chosen)
        {
            const QString name = FullPathName(file);
            if (!ListHolds(name))
                AppendSource(name);
        }
        if (edFileDest->text().isEmpty())
            edFileDest->setText(FilePath(FullPathName(chosen.front())));
    }
    lbListSourFilesUpdate();
}

void TMainForm::bRemoveSourFilesClick()
{
    int index = 0;
    while (index < lbListSourFiles->count())
    {
        if (lbListSourFiles->item(index)->isSelected())
            delete lbListSourFiles->takeItem(index);
        else
            ++index;
    }
    lbListSourFilesUpdate();
}

void TMainForm::bClearSourFilesClick()
{
    lbListSourFiles->clear();
    lbListSourFilesUpdate();
}

void TMainForm::lbListSourFilesUpdate()
{
    const QFontMetrics metrics(lbListSourFiles->font());
    int widest = 0;
    for (int i = 0; i < lbListSourFiles->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(lbListSourFiles->item(i)->text()));
    ListExtent = widest + 5;
    // Every row is as wide as the extent, so the list scrolls sideways exactly that far.
    for (int i = 0; i < lbListSourFiles->count(); ++i)
        lbListSourFiles->item(i)->setSizeHint(QSize(ListExtent, kListItemHeight));
    lbListSourFiles->setHorizontalScrollBarPolicy(ListExtent > lbListSourFiles->viewport()->width()
                                                      ? Qt::ScrollBarAsNeeded
                                                      : Qt::ScrollBarAlwaysOff);
}

bool TMainForm::ListHolds(const QString& name) const
{
    for (int i = 0; i < lbListSourFiles->count(); ++i)
        // Linux file names differ by letter case: /x/A.txt and /x/a.txt are two files.
        if (lbListSourFiles->item(i)->text() == name)
            return true;
    return false;
}

void TMainForm::AppendSource(const QString& name)
{
    auto* item = new QListWidgetItem(name);
    // The whole name as a hint, for names wider than the list.
    item->setToolTip(name);
    item->setSizeHint(QSize(std::max(ListExtent, QFontMetrics(lbListSourFiles->font()).horizontalAdvance(name) + 5),
                            kListItemHeight));
    lbListSourFiles->addItem(item);
}

void TMainForm::BrowseDestClick()
{
    const QString chosen = Services->RunSaveDialog(this, SaveFileDialog);
    if (chosen.isEmpty())
        return;
    edFileDest->setText(chosen);
    if (edFileSour->text().isEmpty())
        edFileSour->setText(FilePath(chosen));
}

void TMainForm::lbMainURLClick()
{
    Services->OpenUrl(QUrl(lbMainURL->text()));
}

void TMainForm::lbMirrorURLClick()
{
    Services->OpenUrl(QUrl(lbMirrorURL->text()));
}

void TMainForm::StartClick()
{
    if (Tag != 0)
        StopRun();
    else
        StartRun();
}

void TMainForm::StopRun()
{
    ShowMessage(QStringLiteral("Checking proxy is terminated"));
    // The run may have ended while the message was open; then there is nothing left to stop.
    if (Tag == 0 || !gMainThread)
        return;
    StatusBar->showMessage(QStringLiteral("Please wait. Threads terminating..."));
    StopAsked = true;
    gMainThread->Stop();
}

void TMainForm::StartRun()
{
    try
    {
        gMainThread.reset();
        // What the run's requests meet at the proxy explains its message.
        ClearProxyFailure();

        gProxySettings.CheckerUrl = Configuration->GetHttpUrl();
        gProxySettings.CheckerUrls = Configuration->GetUrls(kProxyTypes[0].Name);
        std::string typeName = "http";
        for (const ProxyTypeRow& type : kProxyTypes)
        {
            if (findChild<QRadioButton*>(Text(type.Button))->isChecked())
            {
                gProxySettings.CheckerUrl = (Configuration->*type.Address)();
                // Where the run goes when the URL picked stops answering.
                gProxySettings.CheckerUrls = Configuration->GetUrls(type.Name);
                typeName = type.Name;
                break;
            }
        }
        SetAgentAndMarkers(gProxySettings);
        std::int32_t timeout = 0;
        if (!StrToInt32(ToStd(edTimeOut->text()), timeout))
            RaiseNotValid();
        gProxySettings.TimeoutMs = timeout * 1000;

        std::vector<std::string> sources;
        sources.reserve(static_cast<std::size_t>(lbListSourFiles->count()));
        for (int i = 0; i < lbListSourFiles->count(); ++i)
            sources.push_back(ToStd(lbListSourFiles->item(i)->text()));
        edFileDest->setText(FullPathName(edFileDest->text()));
        std::int32_t threads = 0;
        if (!StrToInt32(ToStd(edNumThreads->text()), threads))
            RaiseNotValid();
        gRunningOptions.SourceFiles = std::move(sources);
        gRunningOptions.DestFile = ToStd(edFileDest->text());
        gRunningOptions.SortRemoveDupes = cbSort_RemoveDupes->isChecked();
        gRunningOptions.NumThreads = threads;
        gRunningOptions.Format = OutputFormatForFile(gRunningOptions.DestFile);
        gRunningOptions.TypeName = typeName;

        gMainThread.reset(new MTMainThread(this));
        gMainThread->SetPriority(MTThreadPriority::tpLower);
        gMainThread->Resume();

        Start->setText(QStringLiteral("Stop"));
        StatusBar->showMessage(QStringLiteral("Working..."));
        DisableControls();
        Tag = 1;
        StopAsked = false;
        EndNoticed = false;
        MyTimer->start();
        lbCheckedProxies->setText(QStringLiteral("0"));
    }
    catch (...)
    {
        ShowMessage(QStringLiteral("Invalid options or internal error - try to restart/reboot!"));
    }
}

void TMainForm::ResetAfterRun()
{
    NoticeRunEnd(StopAsked ? QStringLiteral("The run was stopped.") : QStringLiteral("The run is done."));
    MyTimer->stop();
    Start->setText(QStringLiteral("Run"));
    StatusBar->showMessage(QStringLiteral("Ready to work"));
    Tag = 0;
    EnableControls();
    SetSettings();
}

void TMainForm::DisableControls()
{
    SetChildrenEnabled(MainSheet, false);
    SetChildrenEnabled(OptionsSheet, false);
}

void TMainForm::EnableControls()
{
    SetChildrenEnabled(MainSheet, true);
    SetChildrenEnabled(OptionsSheet, true);
}

void TMainForm::MyTimerTimer()
{
    // Never waits for the run's lock: while the controller holds it (preparing the input from a
    // source that may keep it waiting, or finishing the run) the tick is skipped and the window
    // stays responsive. The controller's own ShowStatusChecking at the end shows the final figures.
    if (!gMainThread)
        return;
    std::int32_t checked = 0;
    std::int32_t good = 0;
    if (!gMainThread->TryGetCounts(checked, good))
        return;
    lbCheckedProxies->setText(QString::number(checked));
    lbNumOfGoodProxies->setText(QString::number(good));
}

void TMainForm::ShowStatusChecking()
{
    if (!gMainThread)
        return;
    lbCheckedProxies->setText(QString::number(gMainThread->GetCheckedCount()));
    lbNumOfGoodProxies->setText(QString::number(gMainThread->GetGoodCount()));
}

void TMainForm::ShowError(const std::string& text)
{
    const QString message = WithProxyFailure(FromStd(text));
    // Announced before the message box, which waits for the user.
    NoticeRunEnd(message);
    ShowMessage(message);
}

void TMainForm::NoticeRunEnd(const QString& outcome)
{
    if (EndNoticed)
        return;
    EndNoticed = true;
    // A window being closed, or the one in front, needs no notice.
    if (WaitingForRun || isActiveWindow())
        return;
    // The controller has shown its final figures before it ends the run.
    SendDesktopNotice(RunEndSummary(lbCheckedProxies->text().toLongLong(), lbNumOfGoodProxies->text().toLongLong()),
                      outcome);
}

QString TMainForm::WithProxyFailure(const QString& message)
{
    // A failure at the proxy gets one more line that names the proxy and the reason.
    const std::string proxyLine = ProxyFailureLine(LastProxyFailure());
    return proxyLine.empty() ? message : message + QLatin1Char('\n') + FromStd(proxyLine);
}

void TMainForm::ShowMessage(const QString& text)
{
    Services->ShowMessage(this, text);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // A close while an earlier one waits for the run is ignored; the first one closes.
    if (WaitingForRun)
    {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TMainForm::FormClose()
{
    if (!gMainThread)
        return;
    gMainThread->Stop();
    // The temporary file goes once the controller has ended: asked earlier, the deletion would
    // wait for the run's lock, which the controller may hold while it unwinds from a slow source.
    // Its clean-up deletes the file itself; this only makes sure.
    WaitForController();
}

void TMainForm::WaitForController()
{
    MTMainThread* controller = gMainThread.get();
    if (controller == nullptr)
        return;
    if (controller->Started() && !controller->Ended())
    {
        // The controller's clean-up calls into this window through Synchronize, so the UI thread
        // keeps handling events instead of blocking; the window takes no input meanwhile. Its end
        // is polled, since after its internal-error catch-all no ResetAfterRun comes.
        WaitingForRun = true;
        const bool wasEnabled = isEnabled();
        setEnabled(false);
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(kControllerPollMs);
        connect(&poll, &QTimer::timeout, &loop, [&loop, controller] {
            if (controller->Ended())
                loop.quit();
        });
        poll.start();
        loop.exec();
        setEnabled(wasEnabled);
        WaitingForRun = false;
    }
    controller->DeleteTempFile();
    gMainThread.reset();
}

} // namespace tollmarsh

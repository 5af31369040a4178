#include "ui/NewsView.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>

#include <QByteArrayView>
#include <QEvent>
#include <QKeyEvent>
#include <QStringDecoder>
#include <QTextDocument>

#include "foundation/AsciiText.h"
#include "net/InternetRoutine.h"
#include "platform/Internet.h"
#include "ui/UiFonts.h"

namespace tollmarsh
{

namespace
{

// The text size of pages, as a browser's default is in a small window.
constexpr int kPagePixels = 13;

// A document that loads nothing a page refers to. Overriding the document, not only the
// browser, matters: the document's own loader reads local files when the browser's gives up.
class MTInertDocument final : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        const char c = text[i];
        if (AsciiLower(c) != prefix[i])
            return false;
    }
    return true;
}

// Windows-1251 bytes 0x80 to 0xBF; 0xC0 to 0xFF are the 64 Russian letters from U+0410 on.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

QString DecodeCp1251(std::string_view bytes)
{
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : bytes)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            *out++ = QChar(byte);
        else if (byte < 0xC0)
            *out++ = QChar(kCp1251High[byte - 0x80]);
        else
            *out++ = QChar(static_cast<char16_t>(0x0410 + (byte - 0xC0)));
    }
    return text;
}

// Pages come from anywhere: Unicode where they say so by a byte order mark or are valid UTF-8,
// else the program's own code page.
QString DecodePage(std::string_view bytes)
{
    const QByteArrayView data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (const std::optional<QStringConverter::Encoding> marked = QStringConverter::encodingForData(data))
    {
        QStringDecoder decoder(*marked);
        return decoder.decode(data);
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8.decode(data);
    if (!utf8.hasError())
        return text;
    return DecodeCp1251(bytes);
}

// The page at `url`, fetched as every download of the program is (through the system's proxy,
// with the program's agent and request flags), but never more than its first `limit` bytes:
// reading stops there, so a server that sends without end costs no more. The empty text when
// the fetch failed or was aborted.
std::string FetchPage(const std::string& url, std::size_t limit, const std::atomic<bool>& aborted)
{
    // The agent every download of the program sends.
    const std::string agent = MTInternetRoutine().UserAgent;
    // Declared before the request, so that the request is closed first.
    const std::unique_ptr<MTInternetSession> session =
        MTInternetSession::Open(agent, INTERNET_OPEN_TYPE_PRECONFIG);
    if (!session || aborted)
        return std::string();
    MTInternetRequestOptions options;
    options.Flags = kStandardRequestFlags;
    options.Abort = &aborted;
    const std::unique_ptr<MTInternetRequest> request = session->OpenUrl(url, options);
    if (!request)
        return std::string();

    std::string body;
    char buffer[16 * 1024];
    while (body.size() < limit)
    {
        std::size_t bytesRead = 0;
        if (!request->Read(buffer, std::min(sizeof buffer, limit - body.size()), bytesRead) || aborted)
            return std::string();
        if (bytesRead == 0)
            break;
        body.append(buffer, bytesRead);
    }
    return body;
}

} // namespace

struct TNewsView::MTFetch
{
    std::atomic<bool> Aborted = false;
    std::atomic<bool> Finished = false;
    std::thread Thread;
};

TNewsView::TNewsView(QWidget* parent) : QTextBrowser(parent)
{
    setDocument(new MTInertDocument(this));
    UsePageFont();
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    connect(this, &QTextBrowser::anchorClicked, this, &TNewsView::LinkClicked);
}

TNewsView::~TNewsView()
{
    AbortFetches();
    for (const std::unique_ptr<MTFetch>& fetch : Fetches)
        fetch->Thread.join();
}

void TNewsView::SetLinkHandler(std::function<void(const QUrl&)> handler)
{
    LinkHandler = std::move(handler);
}

void TNewsView::Navigate(const std::string& address)
{
    ++Navigation;
    AbortFetches();
    JoinFinishedFetches();

    const std::string_view text(address);
    if (StartsWithNoCase(text, "about:"))
    {
        const std::string_view html = text.substr(6);
        ShowPage(html == "blank" ? QString() : DecodePage(html), QUrl());
        return;
    }
    if (!StartsWithNoCase(text, "http://") && !StartsWithNoCase(text, "https://"))
    {
        ShowPage(QString(), QUrl());
        return;
    }

    clear();
    PageAddress = QUrl(QString::fromLatin1(address.data(), static_cast<qsizetype>(address.size())));
    auto fetch = std::make_unique<MTFetch>();
    MTFetch* const state = fetch.get();
    const std::uint64_t navigation = Navigation;
    fetch->Thread = std::thread([this, state, address, navigation] {
        std::string body;
        try
        {
            body = FetchPage(address, kMaxPageBytes, state->Aborted);
        }
        catch (...)
        {
            // Only running out of memory gets here: the page is not shown.
            body.clear();
        }
        // The view outlives this thread (its destructor joins it), and a call still queued when
        // it goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, navigation, page = std::move(body)] { ShowFetched(navigation, page); },
            Qt::QueuedConnection);
        state->Finished = true;
    });
    Fetches.push_back(std::move(fetch));
}

QVariant TNewsView::loadResource(int, const QUrl&)
{
    return QVariant();
}

bool TNewsView::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride)
    {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && textCursor().hasSelection() &&
            !textCursor().charFormat().anchorHref().isEmpty())
        {
            event->accept();
            return true;
        }
    }
    return QTextBrowser::event(event);
}

void TNewsView::changeEvent(QEvent* event)
{
    // The browser hands its own font to the page whenever it changes.
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        UsePageFont();
}

void TNewsView::UsePageFont()
{
    // Pages get a scalable font of their own, as in a web browser: in the windows' dialog font
    // (a face with a few fixed bitmap sizes) headings would be no larger than the text.
    document()->setDefaultFont(TUiFonts::Sans(kPagePixels, false));
}

void TNewsView::ShowPage(const QString& html, const QUrl& address)
{
    PageAddress = address;
    setHtml(html);
    Q_EMIT PageShown();
}

void TNewsView::ShowFetched(std::uint64_t navigation, const std::string& body)
{
    JoinFinishedFetches();
    if (navigation != Navigation)
        return;
    ShowPage(DecodePage(body), PageAddress);
}

void TNewsView::LinkClicked(const QUrl& link)
{
    if (link.isRelative() && link.path().isEmpty() && link.hasFragment())
    {
        scrollToAnchor(link.fragment());
        return;
    }
    const QUrl target = link.isRelative() && PageAddress.isValid() ? PageAddress.resolved(link) : link;
    const QString scheme = target.scheme().toLower();
    if (LinkHandler && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                        scheme == QLatin1String("mailto")))
        LinkHandler(target);
}

void TNewsView::AbortFetches()
{
    for (const std::unique_ptr<MTFetch>& fetch : Fetches)
        fetch->Aborted = true;
}

void TNewsView::JoinFinishedFetches()
{
    std::erase_if(Fetches, [](const std::unique_ptr<MTFetch>& fetch) {
        if (!fetch->Finished)
            return false;
        fetch->Thread.join();
        return true;
    });
}

} // namespace tollmarsh

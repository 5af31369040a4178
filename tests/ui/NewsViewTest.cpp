/*
 * Drives TNewsView through its public Navigate call and checks what it shows. about: addresses
 * render at once and emit PageShown synchronously. http addresses are fetched from a loopback
 * server and emit PageShown later through the event loop. Every other address shows an empty page.
 * Tests watch PageShown with a QSignalSpy, then read toPlainText, the document layout or the
 * painted pixels, and count the requests the server got. MTGate can hold a server answer back and
 * must be opened before the server is destroyed. Link tests install a handler with SetLinkHandler
 * and activate the link from the keyboard.
 */
#include "ui/NewsView.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>

#include "support/LoopbackHttpServer.h"
#include "ui/UiFonts.h"

using tollmarsh::TNewsView;
using tollmarsh::test::LoopbackHttpServer;

namespace
{

// Holds a server's answer back until opened (or until its own time-out, so that a failed test
// cannot leave the server's thread waiting for ever).
class MTGate
{
public:
    // Sets the flag under the lock before notifying, so a waiter that checks the predicate
    // afterwards cannot miss it. notify_all wakes every blocked handler, since two /silent
    // requests can be held at once.
    void Open()
    {
        const std::lock_guard<std::mutex> guard(Lock);
        IsOpen = true;
        Changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> guard(Lock);
        // The predicate guards against spurious wake-ups. After 30 seconds the wait returns even
        // while the gate is closed, and the handler then answers anyway, so the server thread can
        // finish.
        Changed.wait_for(guard, std::chrono::seconds(30), [this] { return IsOpen; });
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    // Starts closed and is never closed again, so once Open has run every later Wait returns at
    // once.
    bool IsOpen = false;
};

// Opens the gate when it goes; declare it after the server, so that it goes first and the
// server's threads can end.
struct MTGateOpener
{
    MTGate& Gate;
    // Holds only a reference, so the gate must outlive the opener; in silentServerBlocksNothing
    // the gate is declared first and so is destroyed last.
    ~MTGateOpener() { Gate.Open(); }
};

void Serve(LoopbackHttpServer& server, const std::string& path, std::string body)
{
    // The body is moved into the handler, which keeps it for the server's life. The handler
    // ignores the request and always answers text/html.
    server.Server().Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/html");
    });
}

bool WaitForPage(QSignalSpy& shown, int timeoutMs = 15000)
{
    // Checks the count first because the page may already have been shown before the wait starts.
    // QSignalSpy::wait only notices signals emitted while it waits.
    return shown.count() > 0 || shown.wait(timeoutMs);
}

// How many pixels of the widget as painted are pure red.
int RedPixels(QWidget& widget)
{
    // Converting to RGB32 gives one fixed format, so the exact comparison with opaque pure red
    // works whatever grab returns. Blended edges are not pure red, so only solid picture pixels
    // count: a fully shown 40x40 picture gives 1600.
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            red += image.pixel(x, y) == qRgb(255, 0, 0) ? 1 : 0;
    return red;
}

// Activates the first link of the page as a user at the keyboard would.
void ActivateFirstLink(QTextBrowser& view)
{
    view.setFocus();
    // Tab moves the keyboard focus onto the page's first anchor and Return activates it, which
    // makes QTextBrowser emit anchorClicked.
    QTest::keyClick(&view, Qt::Key_Tab);
    QTest::keyClick(&view, Qt::Key_Return);
}

} // namespace

class NewsViewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs raw address bytes with the plain text that must appear. The scheme is matched
    // regardless of case. The two non-ASCII rows give raw bytes in two encodings and expect the
    // given Unicode text, so the view must work out the encoding from the bytes alone. about:blank
    // shows nothing.
    void aboutTextIsShownAtOnce_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QString>("text");
        QTest::newRow("no news") << QByteArray("about:<h1 align=\"center\">No news</h1>")
                                 << QStringLiteral("No news");
        QTest::newRow("upper-case scheme") << QByteArray("ABOUT:<p>Hi</p>") << QStringLiteral("Hi");
        QTest::newRow("UTF-8") << QByteArray(
                                      "about:<p>\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd1\x81\xd1\x82\xd0\xb8</p>")
                               << QStringLiteral(u"Новости");
        QTest::newRow("Windows-1251") << QByteArray("about:<p>\xcd\xee\xe2\xee\xf1\xf2\xe8 \xb9\xa8</p>")
                                      << QStringLiteral(u"Новости №Ё");
        QTest::newRow("blank") << QByteArray("about:blank") << QString();
    }

    void aboutTextIsShownAtOnce()
    {
        QFETCH(QByteArray, address);
        QFETCH(QString, text);
        TNewsView view;
        // The spy exists before Navigate. The count is checked right after the call with no event
        // loop run, so about: pages must be shown synchronously.
        QSignalSpy shown(&view, &TNewsView::PageShown);
        view.Navigate(address.toStdString());
        QCOMPARE(shown.count(), 1);
        QCOMPARE(view.toPlainText(), text);
    }

    // Pages keep their headings and bold type, as a browser shows them, whatever fixed dialog
    // font the window gives its controls.
    void pagesKeepTheirTypography()
    {
        TNewsView view;
        view.setFont(tollmarsh::TUiFonts::Base());
        view.resize(400, 300);
        view.Navigate("about:<h1>Heading</h1><p>Heading</p><p><b>Heading</b></p>");
        QTextDocument& page = *view.document();
        const auto lineHeight = [&page](int block) {
            // Height of the laid-out block: block 0 is the h1, block 1 the plain paragraph with
            // the same word, block 2 the bold paragraph.
            return page.documentLayout()->blockBoundingRect(page.findBlockByNumber(block)).height();
        };
        // An h1 that took the widget's fixed font would give a ratio near 1.0, well under 1.5.
        QVERIFY2(lineHeight(0) > 1.5 * lineHeight(1), "the heading is no larger than the text");
        const auto textWidth = [&page](int block) {
            // naturalTextWidth of the first line measures only the glyphs, so the same word in
            // bold must come out wider than in the plain font.
            return page.findBlockByNumber(block).layout()->lineAt(0).naturalTextWidth();
        };
        QVERIFY2(textWidth(2) > textWidth(1), "bold text is no wider than plain text");
    }

    // Only about: and http(s) addresses show something; nothing is read from files.
    void otherAddressesShowAnEmptyPage_data()
    {
        // None of these addresses is about:, http or https. A view that read the file rows would
        // show the file's text and fail the empty comparison.
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << QString();
        QTest::newRow("file") << QStringLiteral("file:///etc/hostname");
        QTest::newRow("plain path") << QStringLiteral("/etc/hostname");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/news.html");
        QTest::newRow("script") << QStringLiteral("javascript:document.write('x')");
    }

    void otherAddressesShowAnEmptyPage()
    {
        QFETCH(QString, address);
        TNewsView view;
        // An old page is shown first so that empty text proves the old page was cleared, not
        // merely never set. The spy is made after it, so only the second Navigate is counted.
        view.Navigate("about:<p>old page</p>");
        QSignalSpy shown(&view, &TNewsView::PageShown);
        view.Navigate(address.toStdString());
        // Exactly one PageShown, emitted synchronously, so a rejected address never starts a
        // fetch.
        QCOMPARE(shown.count(), 1);
        QCOMPARE(view.toPlainText(), QString());
    }

    void fetchedPageIsShown()
    {
        LoopbackHttpServer server;
        Serve(server, "/news.html", "<html><body><p>Fresh <b>news</b></p></body></html>");
        server.Start();

        TNewsView view;
        QSignalSpy shown(&view, &TNewsView::PageShown);
        view.Navigate(server.Url("/news.html"));
        // A fetched page arrives later, while QSignalSpy::wait runs the event loop.
        QVERIFY(WaitForPage(shown));
        QCOMPARE(shown.count(), 1);
        // The markup is dropped and the bold word stays, so the body was parsed as HTML rather
        // than shown as source.
        QCOMPARE(view.toPlainText(), QStringLiteral("Fresh news"));
        // Through the program's own Internet layer, with its agent.
        QCOMPARE(server.RequestCount(), std::size_t(1));
        QCOMPARE(server.LastRequest().Header("User-Agent"), std::string("Mozilla/4.0 (compatible)"));
    }

    void failedFetchShowsAnEmptyPage()
    {
        // The server is never started and is destroyed at the end of this block, so the address it
        // gave points at nothing by the time the view fetches it.
        std::string unusedAddress;
        {
            LoopbackHttpServer closed;
            unusedAddress = closed.Url("/news.html");
        }
        TNewsView view;
        view.Navigate("about:<p>old page</p>");
        QSignalSpy shown(&view, &TNewsView::PageShown);
        view.Navigate(unusedAddress);
        QVERIFY(WaitForPage(shown));
        // A failed fetch still emits PageShown and clears the old page rather than keeping it.
        QCOMPARE(view.toPlainText(), QString());
    }

    // A page that does not come holds up nothing: Navigate returns at once, the event loop
    // runs, a later Navigate wins, and destroying the view ends the fetch quickly.
    void silentServerBlocksNothing()
    {
        MTGate gate;
        // Counts /silent requests that reached the handler. It is atomic because server threads
        // change it while the test thread reads it.
        std::atomic<int> waiting = 0;
        LoopbackHttpServer server;
        // Blocks the server thread in the gate, so this answer only comes when the gate opens at
        // the end of the test.
        server.Server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
            ++waiting;
            gate.Wait();
            res.set_content("<p>late page</p>", "text/html");
        });
        Serve(server, "/quick", "<p>quick page</p>");
        server.Start();
        // Locals are destroyed in reverse order: opener, then server, then gate. So held handlers
        // are released before the server stops, and the gate still exists while they leave.
        MTGateOpener opener{gate};

        QElapsedTimer clock;
        auto view = std::make_unique<TNewsView>();
        QSignalSpy shown(view.get(), &TNewsView::PageShown);
        clock.start();
        view->Navigate(server.Url("/silent"));
        // Under a second, so Navigate only starts the fetch; the answer cannot come while the gate
        // is shut.
        QVERIFY(clock.elapsed() < 1000);
        // Spins the event loop until the handler has been entered once, which proves the request
        // went out while the UI thread stayed free.
        QTRY_COMPARE_WITH_TIMEOUT(waiting.load(), 1, 10000);
        QCOMPARE(shown.count(), 0);

        // A later Navigate replaces the pending one; the shown text must be the quick page.
        view->Navigate(server.Url("/quick"));
        QVERIFY(WaitForPage(shown));
        QCOMPARE(view->toPlainText(), QStringLiteral("quick page"));

        view->Navigate(server.Url("/silent"));
        // A second /silent fetch is now held in the handler, count 2, while the view is destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(waiting.load(), 2, 10000);
        clock.restart();
        // Destroying the view must drop the held fetch without waiting for the answer, which only
        // comes when the opener runs.
        view.reset();
        QVERIFY2(clock.elapsed() < 3000, "destroying the view waited for the server");
    }

    // A huge answer is abandoned once it passes the limit: nothing is shown and far less than
    // the whole answer is read.
    void pageSizeLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("shown");
        // Exactly kMaxPageBytes is still shown. 1500 bytes over is dropped. 50 MB also checks that
        // reading stops early.
        QTest::newRow("at the limit") << qint64(TNewsView::kMaxPageBytes) << true;
        QTest::newRow("a little more") << qint64(TNewsView::kMaxPageBytes + 1500) << false;
        QTest::newRow("50 MB") << qint64(50) * 1000 * 1000 << false;
    }

    void pageSizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, shown);
        const auto length = static_cast<std::size_t>(size);
        // Bytes the server handed to the connection; this shows how far the view read before
        // giving up.
        std::atomic<std::size_t> sent = 0;
        LoopbackHttpServer server;
        server.Server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
            // The provider is called again and again with the running offset and writes at most
            // one block per call. The block is 13108 words of 5 bytes, 65540 bytes. For 50 MB that
            // is 762 full blocks (49941480 bytes), then a last call writing length - offset =
            // 58520.
            res.set_content_provider(length, "text/html",
                                     [&, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // Words, so that laying the page out stays cheap.
                                         static const std::string block = [] {
                                             std::string words;
                                             while (words.size() < 64 * 1024)
                                                 words += "news ";
                                             return words;
                                         }();
                                         const std::size_t count = std::min(block.size(), length - offset);
                                         // A failed write means the reader closed the connection;
                                         // returning false ends the provider.
                                         if (!sink.write(block.data(), count))
                                             return false;
                                         sent += count;
                                         return true;
                                     });
        });
        server.Start();

        TNewsView view;
        QSignalSpy pages(&view, &TNewsView::PageShown);
        view.Navigate(server.Url("/big"));
        // 60 seconds, since a full-size answer can be slow even over loopback.
        QVERIFY(WaitForPage(pages, 60000));
        // Rows within the limit must show text; rows over it must show an empty page.
        QCOMPARE(!view.toPlainText().isEmpty(), shown);
        if (!shown)
            QVERIFY2(sent.load() < std::size_t(20) * 1000 * 1000, std::to_string(sent.load()).c_str());
    }

    // Clicked links reach the handler only for http, https and mailto; relative ones are taken
    // relative to the fetched page.
    void linksGoToTheHandler_data()
    {
        // fetched picks whether the page comes from the server or from an about: address. handled
        // is the URL the handler must get, empty for none. A leading slash means a path on the
        // test server.
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<QString>("handled");

        QTest::newRow("http") << QStringLiteral("http://example.org/a?b=1") << false
                              << QStringLiteral("http://example.org/a?b=1");
        QTest::newRow("https") << QStringLiteral("https://example.org/") << false
                               << QStringLiteral("https://example.org/");
        QTest::newRow("mailto") << QStringLiteral("mailto:support@example.org") << false
                                << QStringLiteral("mailto:support@example.org");
        // The expected URL has a lower-case scheme, as QUrl normalises schemes.
        QTest::newRow("upper-case scheme")
            << QStringLiteral("HTTPS://example.org/") << false << QStringLiteral("https://example.org/");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false << QString();
        QTest::newRow("ftp") << QStringLiteral("ftp://example.org/") << false << QString();
        QTest::newRow("script") << QStringLiteral("javascript:alert(1)") << false << QString();
        // A relative link on an about: page has no base to resolve against, so nothing reaches the
        // handler.
        QTest::newRow("relative on an about page") << QStringLiteral("more.html") << false << QString();
        QTest::newRow("relative on a fetched page")
            << QStringLiteral("more.html") << true << QStringLiteral("/news/more.html");
    }

    void linksGoToTheHandler()
    {
        QFETCH(QString, href);
        QFETCH(bool, fetched);
        QFETCH(QString, handled);

        const std::string page = "<p><a href=\"" + href.toStdString() + "\">link</a></p>";
        LoopbackHttpServer server;
        Serve(server, "/news/today.html", page);
        server.Start();
        // The port is only known after Start, so a path expectation is turned into a full loopback
        // URL here.
        if (handled.startsWith(QLatin1Char('/')))
            handled = QString::fromStdString(server.Url(handled.toStdString()));

        TNewsView view;
        QList<QUrl> opened;
        view.SetLinkHandler([&opened](const QUrl& url) { opened.append(url); });
        QSignalSpy shown(&view, &TNewsView::PageShown);
        // The same markup is either served at /news/today.html or given inline. more.html taken
        // relative to /news/today.html gives /news/more.html.
        view.Navigate(fetched ? server.Url("/news/today.html") : "about:" + page);
        QVERIFY(WaitForPage(shown));
        // Key clicks only reach a widget that is shown and exposed.
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QSignalSpy clicked(&view, &QTextBrowser::anchorClicked);
        ActivateFirstLink(view);
        // anchorClicked fires once in every row, so the handler's filtering, not a failed
        // activation, decides what reaches it.
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(opened, handled.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(handled)});
        // One request for fetched rows and none otherwise: activating a link must not make the
        // view load it itself.
        QCOMPARE(server.RequestCount(), std::size_t(fetched ? 1 : 0));
    }

    // Pictures and style sheets are never loaded: not from the network, not from files. The
    // same page in a plain browser view shows the picture, so the check can see one.
    void nothingThePageRefersToIsLoaded()
    {
        QTemporaryDir folder;
        QImage red(40, 40, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QString picture = folder.filePath(QStringLiteral("red.png"));
        // A real local picture, so a view that reads files would paint red.
        QVERIFY(red.save(picture));

        LoopbackHttpServer server;
        server.Start();
        // Three references: the local picture, and a picture and a style sheet on the test server.
        // The server registers no routes; only its request count matters.
        const QString html = QStringLiteral("<p><img src=\"%1\"> <img src=\"%2\"></p>"
                                            "<link rel=\"stylesheet\" href=\"%3\"><p>text</p>")
                                 .arg(QUrl::fromLocalFile(picture).toString(),
                                      QString::fromStdString(server.Url("/picture.png")),
                                      QString::fromStdString(server.Url("/style.css")));

        QTextBrowser plain;
        plain.resize(300, 200);
        plain.setHtml(html);
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        // The plain view loads the file: picture itself, so more than 1000 red pixels proves the
        // picture can be reached and that RedPixels can see it.
        QVERIFY2(RedPixels(plain) > 1000, "the plain view did not show the picture");

        TNewsView view;
        view.resize(300, 200);
        view.Navigate("about:" + html.toStdString());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // No red at all: the news view did not load the picture.
        QCOMPARE(RedPixels(view), 0);
        // Gives any late network load time to reach the server before requests are counted.
        QTest::qWait(200);
        QCOMPARE(server.RequestCount(), std::size_t(0));
    }
};

QTEST_MAIN(NewsViewTest)
#include "NewsViewTest.moc"

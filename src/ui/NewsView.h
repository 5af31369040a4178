#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QTextBrowser>
#include <QUrl>

namespace tollmarsh
{

/// The embedded page of the News tab: shows an "about:" text of HTML at once, or fetches an
/// http(s) page through the system's Internet access on its own thread and shows it when it
/// arrives. It runs no scripts and loads nothing a page refers to (no pictures, no style sheets,
/// neither from the network nor from files); a clicked http, https or mailto link goes to the
/// link handler, others are ignored. Pages are set in a scalable sans font of their own, not in
/// the widget's. UI thread only.
class TNewsView : public QTextBrowser
{
    Q_OBJECT

public:
    /// The most of a page that is read and shown: reading stops there, and the start of a
    /// longer page is shown as far as it goes.
    static constexpr std::size_t kMaxPageBytes = 1024 * 1024;

    explicit TNewsView(QWidget* parent = nullptr);
    /// Aborts a fetch in progress and waits for its thread (a network call gives up within a
    /// few tens of milliseconds of the abort).
    ~TNewsView() override;

    /// Clicked http, https and mailto links go here, relative ones resolved against the page's
    /// address first. None by default.
    void SetLinkHandler(std::function<void(const QUrl&)> handler);

    /// "about:" followed by HTML shows that HTML at once; an http or https address is fetched
    /// off the UI thread and shown when it arrives (an empty page until then and when the fetch
    /// fails; only the first kMaxPageBytes of a longer page); anything else shows an empty page. A later call
    /// wins: an earlier fetch still running is abandoned and its answer never shown. The bytes
    /// are read as UTF-8 when they are valid UTF-8 (or carry a byte order mark), else as
    /// Windows-1251.
    void Navigate(const std::string& address);

Q_SIGNALS:
    /// The page of the latest Navigate call has been put into the view (for a fetched page,
    /// when its answer arrived or the fetch failed).
    void PageShown();

protected:
    /// Nothing is ever loaded: pictures and style sheets stay empty.
    QVariant loadResource(int type, const QUrl& name) override;
    void changeEvent(QEvent* event) override;
    /// Return and Enter (the keypad's too) on a focused link open it, before any shortcut of the
    /// window sees them.
    bool event(QEvent* event) override;

private:
    struct MTFetch;

    void UsePageFont();
    void ShowPage(const QString& html, const QUrl& address);
    void ShowFetched(std::uint64_t navigation, const std::string& body);
    void LinkClicked(const QUrl& link);
    void AbortFetches();
    void JoinFinishedFetches();

    std::function<void(const QUrl&)> LinkHandler;
    QUrl PageAddress;
    std::uint64_t Navigation = 0;
    std::vector<std::unique_ptr<MTFetch>> Fetches;
};

} // namespace tollmarsh

#include "service/CurlLoop.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <curl/curl.h>

namespace tollmarsh
{

namespace asio = boost::asio;

namespace
{

// One descriptor curl asked us to watch. Handlers keep it alive by a shared pointer, and
// `Removed` tells them that curl has let it go (the number may already belong to a new
// socket by then).
struct SocketWatch
{
    explicit SocketWatch(asio::io_context& io) : Descriptor(io) {}
    asio::posix::stream_descriptor Descriptor;
    int Wanted = 0;
    bool Reading = false;
    bool Writing = false;
    bool Removed = false;
    bool ReadWanted = false;
};

// A one-shot wait on a descriptor the caller owns, with its own deadline.
struct OneWait
{
    explicit OneWait(asio::io_context& io) : Descriptor(io), Timer(io) {}
    asio::posix::stream_descriptor Descriptor;
    asio::steady_timer Timer;
    std::function<void(bool)> Done;
    int Fd = -1;
    bool Over = false;
};

} // namespace

struct MTCurlLoop::Impl
{
    using Clock = std::chrono::steady_clock;

    explicit Impl(asio::io_context& io) : Io(io), Timer(io)
    {
        Multi = curl_multi_init();
        if (Multi == nullptr)
            throw std::runtime_error("curl_multi_init failed");
        curl_multi_setopt(Multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
        curl_multi_setopt(Multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(Multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
        curl_multi_setopt(Multi, CURLMOPT_TIMERDATA, this);
    }

    ~Impl()
    {
        for (auto& [easy, done] : Transfers)
            curl_multi_remove_handle(Multi, easy);
        Transfers.clear();
        for (CURL* easy : Kept)
            curl_multi_remove_handle(Multi, easy);
        Kept.clear();
        for (auto& [fd, watch] : Watches)
        {
            watch->Removed = true;
            watch->Descriptor.release();
        }
        Watches.clear();
        for (const auto& wait : Waits)
        {
            wait->Over = true;
            wait->Timer.cancel();
            wait->Descriptor.release();
        }
        Waits.clear();
        curl_multi_cleanup(Multi);
    }

    static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* user, void*)
    {
        auto* self = static_cast<Impl*>(user);
        if (what == CURL_POLL_REMOVE)
            self->Unwatch(fd);
        else
        {
            self->Watch(fd, what);
            const auto it = self->Watches.find(fd);
            if ((what & CURL_POLL_IN) != 0 && it != self->Watches.end() && !it->second->ReadWanted)
            {
                it->second->ReadWanted = true;
                if (self->FirstRead)
                    self->FirstRead(easy);
            }
        }
        return 0;
    }

    // curl asks for a new timeout after nearly every call (a zero one for each transfer
    // added). Re-arming the Asio timer each time costs a system call, so the timer is only
    // moved when curl wants to be called earlier than it is armed for; a zero timeout goes
    // through the loop's queue, no timer at all. A wake-up before curl's time re-arms for it.
    static int OnTimer(CURLM*, long ms, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if (ms < 0)
        {
            self->Due.reset();
            return 0;
        }
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
        self->Due = due;
        // Even a zero timeout goes through the loop: curl must not be re-entered from here.
        if (ms == 0)
        {
            if (!self->Posted)
            {
                self->Posted = true;
                asio::post(self->Io, [self, alive = std::weak_ptr<int>(self->Alive)] {
                    if (alive.expired())
                        return;
                    self->Posted = false;
                    self->Wake();
                });
            }
            return 0;
        }
        if (!self->Armed || due < *self->Armed)
            self->ArmTimer(due);
        return 0;
    }

    void ArmTimer(Clock::time_point at)
    {
        Armed = at;
        const std::uint64_t generation = ++TimerGeneration;
        Timer.expires_at(at);
        Timer.async_wait([this, generation](const boost::system::error_code& ec) {
            if (ec || generation != TimerGeneration)
                return;
            Armed.reset();
            Wake();
        });
    }

    // The timer or a queued zero timeout: curl's timeout is acted on when it is due.
    void Wake()
    {
        if (!Due)
            return;
        if (Clock::now() >= *Due)
        {
            Due.reset();
            Act(CURL_SOCKET_TIMEOUT, 0);
        }
        else if (!Armed || *Due < *Armed)
            ArmTimer(*Due);
    }

    void Watch(curl_socket_t fd, int what)
    {
        std::shared_ptr<SocketWatch>& watch = Watches[fd];
        if (!watch)
        {
            watch = std::make_shared<SocketWatch>(Io);
            boost::system::error_code ec;
            watch->Descriptor.assign(fd, ec);
            if (ec)
            {
                Watches.erase(fd);
                return;
            }
        }
        watch->Wanted = what;
        Arm(fd, watch);
    }

    void Unwatch(curl_socket_t fd)
    {
        const auto it = Watches.find(fd);
        if (it == Watches.end())
            return;
        it->second->Removed = true;
        // Cancels the waits and forgets the descriptor; curl closes it itself.
        it->second->Descriptor.release();
        Watches.erase(it);
    }

    void Arm(curl_socket_t fd, const std::shared_ptr<SocketWatch>& watch)
    {
        if ((watch->Wanted & CURL_POLL_IN) != 0 && !watch->Reading)
        {
            watch->Reading = true;
            watch->Descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [this, fd, watch](const boost::system::error_code& ec) {
                                             watch->Reading = false;
                                             if (ec || watch->Removed)
                                                 return;
                                             Act(fd, CURL_CSELECT_IN);
                                             if (!watch->Removed)
                                                 Arm(fd, watch);
                                         });
        }
        if ((watch->Wanted & CURL_POLL_OUT) != 0 && !watch->Writing)
        {
            watch->Writing = true;
            watch->Descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [this, fd, watch](const boost::system::error_code& ec) {
                                             watch->Writing = false;
                                             if (ec || watch->Removed)
                                                 return;
                                             Act(fd, CURL_CSELECT_OUT);
                                             if (!watch->Removed)
                                                 Arm(fd, watch);
                                         });
        }
    }

    void Act(curl_socket_t fd, int events)
    {
        int running = 0;
        curl_multi_socket_action(Multi, fd, events, &running);
        Collect();
    }

    // Hands every finished transfer to its completion. A completion may start or cancel
    // transfers, so each one is looked up afresh.
    void Collect()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(Multi, &left))
        {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            const int code = static_cast<int>(message->data.result);
            if (Kept.count(easy) == 0)
                curl_multi_remove_handle(Multi, easy);
            const auto it = Transfers.find(easy);
            if (it == Transfers.end())
                continue;
            Completion done = std::move(it->second);
            Transfers.erase(it);
            if (done)
                done(code);
        }
    }

    asio::io_context& Io;
    asio::steady_timer Timer;
    // When curl wants its timeout acted on (none: it wants no call), and when the timer is
    // armed for (none: not armed); a queued zero timeout is `Posted`.
    std::optional<Clock::time_point> Due;
    std::optional<Clock::time_point> Armed;
    std::uint64_t TimerGeneration = 0;
    bool Posted = false;
    // Expires with the loop's glue, so that a queued zero timeout outliving it does nothing.
    std::shared_ptr<int> Alive = std::make_shared<int>(0);
    CURLM* Multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> Watches;
    std::unordered_map<CURL*, Completion> Transfers;
    // Connect-only handles that stay in the multi handle after their completion.
    std::set<CURL*> Kept;
    std::set<std::shared_ptr<OneWait>> Waits;
    std::function<void(void*)> FirstRead;

    void EndWait(const std::shared_ptr<OneWait>& wait, bool ready)
    {
        if (wait->Over)
            return;
        wait->Over = true;
        wait->Timer.cancel();
        wait->Descriptor.release();
        Waits.erase(wait);
        auto done = std::move(wait->Done);
        done(ready);
    }
};

MTCurlLoop::MTCurlLoop(asio::io_context& io) : Self(std::make_unique<Impl>(io)) {}

MTCurlLoop::~MTCurlLoop() = default;

void MTCurlLoop::Start(void* easy, Completion done, bool keep)
{
    Self->Transfers[easy] = std::move(done);
    if (curl_multi_add_handle(Self->Multi, easy) != CURLM_OK)
    {
        Self->Transfers.erase(easy);
        throw std::runtime_error("curl_multi_add_handle failed");
    }
    if (keep)
        Self->Kept.insert(easy);
}

void MTCurlLoop::Cancel(void* easy)
{
    const bool running = Self->Transfers.erase(easy) > 0;
    const bool kept = Self->Kept.erase(easy) > 0;
    if (running || kept)
        curl_multi_remove_handle(Self->Multi, easy);
}

void MTCurlLoop::WaitSocket(int fd, bool forWrite, long timeoutMs, std::function<void(bool ready)> done)
{
    auto wait = std::make_shared<OneWait>(Self->Io);
    boost::system::error_code ec;
    wait->Descriptor.assign(fd, ec);
    if (ec)
    {
        wait->Descriptor.release();
        asio::post(Self->Io, [done = std::move(done)] { done(false); });
        return;
    }
    wait->Done = std::move(done);
    wait->Fd = fd;
    Self->Waits.insert(wait);
    Impl* self = Self.get();
    wait->Timer.expires_after(std::chrono::milliseconds(std::max(0L, timeoutMs)));
    wait->Timer.async_wait([self, wait](const boost::system::error_code& e) {
        if (!e)
            self->EndWait(wait, false);
    });
    wait->Descriptor.async_wait(forWrite ? asio::posix::descriptor_base::wait_write
                                         : asio::posix::descriptor_base::wait_read,
                                [self, wait](const boost::system::error_code& e) {
                                    if (!e)
                                        self->EndWait(wait, true);
                                });
}

void MTCurlLoop::CancelWait(int fd)
{
    for (auto it = Self->Waits.begin(); it != Self->Waits.end(); ++it)
    {
        const std::shared_ptr<OneWait> wait = *it;
        if (wait->Fd != fd)
            continue;
        wait->Over = true;
        wait->Timer.cancel();
        wait->Descriptor.release();
        wait->Done = nullptr;
        Self->Waits.erase(it);
        return;
    }
}

void MTCurlLoop::OnFirstRead(std::function<void(void* easy)> connected)
{
    Self->FirstRead = std::move(connected);
}

asio::io_context& MTCurlLoop::Context() const
{
    return Self->Io;
}

std::size_t MTCurlLoop::Running() const
{
    return Self->Transfers.size();
}

} // namespace tollmarsh

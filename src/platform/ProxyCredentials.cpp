#include "platform/ProxyCredentials.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

#include <libsecret/secret.h>

#include "platform/MessagePump.h"
#include "platform/Netrc.h"
#include "platform/ProxyAddress.h"

namespace tollmarsh
{

namespace
{

constexpr const char* kKeyringService = "tollmarsh-proxy";
// A keyring that has not answered by then counts as empty: the next store is tried.
constexpr auto kKeyringPatience = std::chrono::milliseconds(1000);
constexpr auto kKeyringStorePatience = std::chrono::milliseconds(5000);

std::atomic<std::size_t> gKeyringSearches{0};
std::atomic<bool> gNetrcUnsafe{false};

struct StoredEntry
{
    bool Done = false;
    MTProxyCredentials Credentials;
    bool Asked = false;
    bool Asking = false;
};

std::mutex gStoreLock;
std::condition_variable gStoreDone;
std::map<std::string, StoredEntry> gStored;
MTProxyCredentialPrompt gPrompt;

// Whether a session bus can be reached without starting one: GLib would otherwise launch a
// bus (and a keyring with it) for a process that has none.
bool SessionBusPresent()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat status{};
    return stat((std::string(runtime) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// One asynchronous keyring call driven on a main context of its own for at most a deadline.
// The call's completion may come after we gave up: the state it writes to is shared with it
// and freed by whichever side finishes last.
struct KeyringCall
{
    std::atomic<int> References{2};
    bool Finished = false;
    GList* Items = nullptr;
    gboolean Stored = FALSE;

    void Release()
    {
        if (--References == 0)
        {
            g_list_free_full(Items, g_object_unref);
            delete this;
        }
    }
};

// Runs `start` (which begins an asynchronous call completing into `call`) and waits for it on
// a private main context, at most `patience`. False when it did not finish in time.
template <class Start> bool DriveKeyringCall(KeyringCall* call, Start start, std::chrono::milliseconds patience)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    start(cancellable);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!call->Finished && std::chrono::steady_clock::now() < deadline)
    {
        // Wakes up at least every 50 ms to look at the clock.
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    const bool finished = call->Finished;
    if (!finished)
    {
        g_cancellable_cancel(cancellable);
        // A cancelled call completes soon; what is left is handled without us.
        for (int i = 0; i < 10 && !call->Finished; ++i)
            g_main_context_iteration(context, FALSE);
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return finished;
}

// Searches the keyring for the proxy's entry; true with user and password when an unlocked one
// was found. Locked entries are not unlocked: that would ask the user.
bool SearchKeyring(const std::string& host, int port, std::string& user, MTSecret& password)
{
    if (!SessionBusPresent())
        return false;
    ++gKeyringSearches;
    auto* call = new KeyringCall;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kKeyringService));
    g_hash_table_insert(attributes, const_cast<char*>("host"), const_cast<char*>(host.c_str()));
    const bool finished = DriveKeyringCall(
        call,
        [&](GCancellable* cancellable) {
            secret_service_search(
                nullptr, nullptr, attributes,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto* self = static_cast<KeyringCall*>(data);
                    GError* error = nullptr;
                    self->Items = secret_service_search_finish(nullptr, result, &error);
                    g_clear_error(&error);
                    self->Finished = true;
                    self->Release();
                },
                call);
        },
        kKeyringPatience);
    g_hash_table_unref(attributes);
    bool found = false;
    if (finished)
    {
        const std::string wantedPort = std::to_string(port);
        // An entry for this port first, then one that names no port.
        for (const bool exactPort : {true, false})
        {
            for (GList* node = call->Items; node && !found; node = node->next)
            {
                auto* item = static_cast<SecretItem*>(node->data);
                GHashTable* itemAttributes = secret_item_get_attributes(item);
                const auto* itemPort = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "port"));
                const auto* itemUser = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "user"));
                const bool portFits = exactPort ? (itemPort && wantedPort == itemPort) : !itemPort;
                SecretValue* value = portFits && itemUser && *itemUser ? secret_item_get_secret(item) : nullptr;
                if (value)
                {
                    gsize length = 0;
                    const gchar* bytes = secret_value_get(value, &length);
                    user = itemUser;
                    password.Assign(std::string_view(bytes, length));
                    secret_value_unref(value);
                    found = true;
                }
                g_hash_table_unref(itemAttributes);
            }
        }
    }
    call->Release();
    return found;
}

std::string Key(const std::string& host, int port)
{
    return host + ":" + std::to_string(port);
}

// The stores after the proxy address: the keyring, then ~/.netrc.
MTProxyCredentials LookUpStores(const std::string& host, int port)
{
    MTProxyCredentials credentials;
    auto password = std::make_shared<MTSecret>();
    // The keyring holds names as the user typed them; the address's host is in lower case.
    if (SearchKeyring(host, port, credentials.User, *password))
        credentials.Origin = MTCredentialOrigin::Keyring;
    else
    {
        const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        switch (ReadNetrc(std::string(), bare, credentials.User, *password))
        {
        case MTNetrcState::Found:
            credentials.Origin = MTCredentialOrigin::Netrc;
            break;
        case MTNetrcState::Unsafe:
            gNetrcUnsafe = true;
            break;
        case MTNetrcState::NotFound:
            break;
        }
    }
    if (credentials.Origin != MTCredentialOrigin::None)
        credentials.Password = std::move(password);
    else
        credentials.User.clear();
    return credentials;
}

} // namespace

MTProxyCredentials ProxyCredentialsFor(MTProxyAddress& address)
{
    if (address.HasCredentials)
    {
        MTProxyCredentials credentials;
        credentials.Origin = MTCredentialOrigin::ProxyAddress;
        credentials.User = address.User;
        credentials.Password = std::make_shared<MTSecret>(std::move(address.Password));
        return credentials;
    }
    const std::string key = Key(address.Host, address.Port);
    {
        std::unique_lock<std::mutex> lock(gStoreLock);
        auto found = gStored.find(key);
        if (found != gStored.end())
        {
            gStoreDone.wait(lock, [&] { return gStored[key].Done; });
            return gStored[key].Credentials;
        }
        gStored[key];
    }
    MTProxyCredentials credentials = LookUpStores(address.Host, address.Port);
    {
        const std::lock_guard<std::mutex> guard(gStoreLock);
        StoredEntry& entry = gStored[key];
        entry.Credentials = credentials;
        entry.Done = true;
    }
    gStoreDone.notify_all();
    return credentials;
}

bool NetrcWasUnsafe()
{
    return gNetrcUnsafe.load();
}

std::size_t KeyringSearchCount()
{
    return gKeyringSearches.load();
}

void SetProxyCredentialPrompt(MTProxyCredentialPrompt prompt)
{
    const std::lock_guard<std::mutex> guard(gStoreLock);
    gPrompt = std::move(prompt);
}

bool AskProxyCredentials(const std::string& host, int port)
{
    MTProxyCredentialPrompt prompt;
    const std::string key = Key(host, port);
    {
        std::unique_lock<std::mutex> lock(gStoreLock);
        StoredEntry& entry = gStored[key];
        if (entry.Credentials.Origin == MTCredentialOrigin::User && !entry.Asking)
        {
            // What the user typed was refused: they may correct it once more; a cancel ends it.
            entry.Credentials = MTProxyCredentials();
            entry.Asked = false;
        }
        if (entry.Asking)
        {
            // Another request asks already: its answer serves this one too. The UI thread keeps
            // handling its messages meanwhile, since the question may be shown through them.
            while (gStored[key].Asking)
            {
                lock.unlock();
                ProcessMessagesWhileWaiting();
                lock.lock();
                gStoreDone.wait_for(lock, std::chrono::milliseconds(50), [&] { return !gStored[key].Asking; });
            }
            return gStored[key].Credentials.Origin == MTCredentialOrigin::User;
        }
        if (!gPrompt || entry.Asked || entry.Credentials.Origin != MTCredentialOrigin::None)
            return false;
        entry.Asked = true;
        entry.Asking = true;
        prompt = gPrompt;
    }
    std::string user;
    auto password = std::make_shared<MTSecret>();
    bool remember = false;
    bool given = false;
    try
    {
        given = prompt(key, user, *password, remember) && !user.empty();
    }
    catch (...)
    {
        given = false;
    }
    if (given && remember)
        StoreKeyringCredentials(host, port, user, *password);
    {
        const std::lock_guard<std::mutex> guard(gStoreLock);
        StoredEntry& entry = gStored[key];
        entry.Asking = false;
        entry.Done = true;
        if (given)
        {
            entry.Credentials.Origin = MTCredentialOrigin::User;
            entry.Credentials.User = std::move(user);
            entry.Credentials.Password = std::move(password);
        }
    }
    gStoreDone.notify_all();
    return given;
}

void ForgetProxyCredentials()
{
    const std::lock_guard<std::mutex> guard(gStoreLock);
    gStored.clear();
    gNetrcUnsafe = false;
}

bool StoreKeyringCredentials(const std::string& host, int port, const std::string& user, const MTSecret& password)
{
    if (!SessionBusPresent())
        return false;
    static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const std::string portText = std::to_string(port);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kKeyringService));
    g_hash_table_insert(attributes, const_cast<char*>("host"), const_cast<char*>(host.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("port"), const_cast<char*>(portText.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    SecretValue* value = secret_value_new(password.CStr(), static_cast<gssize>(password.Size()), "text/plain");
    auto* call = new KeyringCall;
    const bool finished = DriveKeyringCall(
        call,
        [&](GCancellable* cancellable) {
            secret_service_store(
                nullptr, &schema, attributes, nullptr, "Tollmarsh proxy", value, cancellable,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto* self = static_cast<KeyringCall*>(data);
                    GError* error = nullptr;
                    self->Stored = secret_service_store_finish(nullptr, result, &error);
                    g_clear_error(&error);
                    self->Finished = true;
                    self->Release();
                },
                call);
        },
        kKeyringStorePatience);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    const bool stored = finished && call->Stored;
    call->Release();
    return stored;
}

} // namespace tollmarsh

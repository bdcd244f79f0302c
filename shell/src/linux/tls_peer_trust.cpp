/*
 * Asks GIO for a verified TLS connection to each named host, with the SSL_CERT_FILE bundle as its
 * trust, and hands the certificate of a host that passes to the WebKit context. check() finds or
 * creates the host's entry and calls start_probe(); the probe ends in finish_probe(), which marks
 * the entry allowed or sets a timer that probes again. The callbacks reach the object through the
 * shared m_self cell, which the destructor nulls, so one that runs late finds nothing to touch.
 */
#include "tls_peer_trust.hpp"

#include "glib_ptr.hpp"

#include <algorithm>
#include <cstdlib>
#include <gio/gio.h>
#include <shell/log.hpp>
#include <webkit2/webkit2.h>

namespace shell::linux_detail {

namespace {

constexpr std::string_view log_target = "shell::tls";
constexpr guint first_retry_seconds = 5;
constexpr guint last_retry_seconds = 60;
// A peer that accepts the connection and then says nothing must not hold a check for ever.
constexpr guint probe_timeout_seconds = 10;

// Read from the environment on each call, so a probe made by a retry can see another value than
// check() did. An empty value counts as unset.
const char* trust_bundle() {
    const char* file = std::getenv("SSL_CERT_FILE");
    return file != nullptr && *file != '\0' ? file : nullptr;
}

// The host as the engine names it in its allowance: without the port, an IPv6 address in brackets.
std::string engine_host(const std::string& name) {
    // The 443 only lets a name without a port parse. "localhost:8443" gives localhost, and
    // "[::1]:8443" gives ::1, which gets its brackets back because it contains a colon.
    const glib::GObjectPtr<GSocketConnectable> address(g_network_address_parse(name.c_str(), 443, nullptr));
    if (!address) {
        return name;
    }
    std::string host = g_network_address_get_hostname(G_NETWORK_ADDRESS(address.get()));
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The bundle becomes the TLS connection's only trust, as the connection is built.
void on_client_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection,
                     gpointer database) {
    // This event comes before the handshake starts, so the database is in place when the peer's
    // certificate is verified. Set any later, it would miss that decision.
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection)) {
        g_tls_connection_set_database(G_TLS_CONNECTION(connection), G_TLS_DATABASE(database));
    }
}

} // namespace

// One entry per host name, moving from idle to checking and then to allowed, or back to idle with
// a retry timer set. Allowed is final: check() starts probes for idle entries only.
struct TlsPeerTrust::Host {
    enum class State { idle, checking, allowed };
    State state = State::idle;
    bool failure_logged = false;
    guint retry_seconds = first_retry_seconds;
    guint retry_source = 0;
    glib::GObjectPtr<GCancellable> cancellable; // set while a check runs

    ~Host() {
        if (retry_source != 0) {
            g_source_remove(retry_source);
        }
        if (cancellable) {
            g_cancellable_cancel(cancellable.get());
        }
    }
};

struct TlsPeerTrust::Probe {
    std::shared_ptr<TlsPeerTrust*> owner;
    std::string name;
};

TlsPeerTrust::TlsPeerTrust(WebKitWebContext* context)
    : m_context(context), m_self(std::make_shared<TlsPeerTrust*>(this)) {}

TlsPeerTrust::~TlsPeerTrust() {
    *m_self = nullptr;
}

void TlsPeerTrust::check(const std::vector<std::string>& hosts) {
    if (trust_bundle() == nullptr) {
        return;
    }
    for (const std::string& name : hosts) {
        auto& host = m_hosts[name];
        if (!host) {
            host = std::make_unique<Host>();
        }
        if (host->state == Host::State::idle) {
            // The probe below replaces the pending retry; left in place, the timer would start a
            // second probe beside it.
            if (host->retry_source != 0) {
                g_source_remove(host->retry_source);
                host->retry_source = 0;
            }
            start_probe(name);
        }
    }
}

void TlsPeerTrust::start_probe(const std::string& name) {
    Host& host = *m_hosts.at(name);
    host.state = Host::State::checking;
    const char* bundle = trust_bundle();
    glib::ErrorPtr error;
    const glib::GObjectPtr<GTlsDatabase> database(bundle ? g_tls_file_database_new(bundle, glib::out(error))
                                                         : nullptr);
    if (!database) {
        finish_probe(name, error != nullptr ? std::string("cannot read SSL_CERT_FILE: ") + error->message
                                            : "SSL_CERT_FILE is no longer set");
        return;
    }
    const glib::GObjectPtr<GSocketClient> client(g_socket_client_new());
    // With TLS on, the client completes a connection only if the certificate passes its checks,
    // which by default include trust, host name and validity dates.
    g_socket_client_set_tls(client.get(), TRUE);
    g_socket_client_set_timeout(client.get(), probe_timeout_seconds);
    // The handler keeps a reference of its own to the database, given back when the handler goes.
    g_signal_connect_data(client.get(), "event", G_CALLBACK(on_client_event),
                          glib::GObjectPtr<GTlsDatabase>(database).release(),
                          reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) {
                              const glib::GObjectPtr<GTlsDatabase> reference(
                                  static_cast<GTlsDatabase*>(data));
                          }),
                          GConnectFlags(0));
    host.cancellable = glib::GObjectPtr<GCancellable>(g_cancellable_new());
    auto* probe = new Probe{m_self, name};
    g_socket_client_connect_to_host_async(
        client.get(), name.c_str(), 443, host.cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
            glib::ErrorPtr error;
            const glib::GObjectPtr<GSocketConnection> connection(
                g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, glib::out(error)));
            // Null once the owner is destroyed. Destroying the host entry cancels the connect, but
            // this callback still runs later and frees the probe.
            TlsPeerTrust* self = *probe->owner;
            if (self == nullptr) {
                return;
            }
            GTlsCertificate* certificate = nullptr;
            if (connection) {
                // GSocketClient returns a TLS connection inside a TCP wrapper, so the TLS stream
                // has to be taken out first. The certificate is borrowed from it and lasts while
                // `connection` does.
                GIOStream* stream = G_IS_TCP_WRAPPER_CONNECTION(connection.get())
                                        ? g_tcp_wrapper_connection_get_base_io_stream(
                                              G_TCP_WRAPPER_CONNECTION(connection.get()))
                                        : G_IO_STREAM(connection.get());
                if (G_IS_TLS_CONNECTION(stream)) {
                    certificate = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream));
                }
            }
            if (certificate != nullptr) {
                webkit_web_context_allow_tls_certificate_for_host(self->m_context, certificate,
                                                                  engine_host(probe->name).c_str());
                self->finish_probe(probe->name, {});
            } else {
                self->finish_probe(probe->name, error != nullptr ? error->message : "no peer certificate");
            }
        },
        probe);
}

void TlsPeerTrust::finish_probe(const std::string& name, const std::string& failure) {
    Host& host = *m_hosts.at(name);
    host.cancellable = {};
    if (failure.empty()) {
        host.state = Host::State::allowed;
        log::write(log::Level::info, log_target,
                   {"Pages trust the certificate of ", name, " that SSL_CERT_FILE trusts"});
        return;
    }
    host.state = Host::State::idle;
    if (!host.failure_logged) {
        host.failure_logged = true;
        log::write(
            log::Level::info, log_target,
            {"Pages do not trust ", name, " through SSL_CERT_FILE yet, checking again later: ", failure});
    }
    struct Retry {
        std::shared_ptr<TlsPeerTrust*> owner;
        std::string name;
    };
    host.retry_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, host.retry_seconds,
        +[](gpointer data) -> gboolean {
            auto* retry = static_cast<Retry*>(data);
            if (TlsPeerTrust* self = *retry->owner) {
                // Cleared first: this source goes away on return, and a stale id would make a
                // later g_source_remove() aim at a source that is gone.
                self->m_hosts.at(retry->name)->retry_source = 0;
                self->start_probe(retry->name);
            }
            return G_SOURCE_REMOVE;
        },
        new Retry{m_self, name}, +[](gpointer data) { delete static_cast<Retry*>(data); });
    // The waits run 5, 10, 20 and 40 s, then 80 is cut to 60 and stays there. A check() in between
    // does not reset them.
    host.retry_seconds = std::min(host.retry_seconds * 2, last_retry_seconds);
}

} // namespace shell::linux_detail

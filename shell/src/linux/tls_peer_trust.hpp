#pragma once

// The pages' own TLS connections (wss:, https:) go through the web engine's network process, which trusts
// the system's authorities and reads no SSL_CERT_FILE. The native clients trust the bundle named by
// SSL_CERT_FILE instead when it is set: a private authority for a local server, as in the tests and
// `make run`. So that a page reaches the hosts the native side reaches, the shell checks each host a window
// names the way the native clients do, with that bundle: a TLS handshake verified against it, host name
// included. A certificate that passes is allowed for its host in the web engine, that one certificate only;
// every other certificate of that host, and every other host, is still checked by the engine as usual.
// Without SSL_CERT_FILE both sides already trust the same system store and nothing is checked here.

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::linux_detail {

class TlsPeerTrust {
  public:
    // The context must outlive this object.
    explicit TlsPeerTrust(WebKitWebContext* context);
    ~TlsPeerTrust();
    TlsPeerTrust(const TlsPeerTrust&) = delete;
    TlsPeerTrust& operator=(const TlsPeerTrust&) = delete;

    // Starts a check of each host ("host" or "host:port", port 443 when absent) that is neither allowed nor
    // being checked, and returns at once. A check that fails is written to the log (once per host until one
    // passes) and made again later, after 5 s and then twice as long each time up to 60 s, so a server that
    // comes up after its window still becomes reachable. A pass is written to the log.
    //
    // Thread safety: main thread only.
    void check(const std::vector<std::string>& hosts);

  private:
    struct Host;
    struct Probe;

    void start_probe(const std::string& name);
    void finish_probe(const std::string& name, const std::string& failure);

    WebKitWebContext* m_context;
    std::map<std::string, std::unique_ptr<Host>> m_hosts;
    // Shared with the probes and retry timers in flight; cleared when this object goes, so that their
    // callbacks find it gone and stop.
    std::shared_ptr<TlsPeerTrust*> m_self;
};

} // namespace shell::linux_detail

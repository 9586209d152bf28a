// A real nats-server for tests: started as a child process on a free loopback
// port with JetStream and a temporary store, stopped by its own pid.
#ifndef VANTREL_TEST_NATS_SERVER_H
#define VANTREL_TEST_NATS_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace dp_test {

struct NatsServerOptions {
    bool jetstream = true;
    long max_payload = 0;          // 0: the server's default (1 MiB)
    std::string user, password;    // both non-empty: the server requires them
    int port = -1;                 // -1: a free port chosen by the server
    // Clustering: a name and our route port make this node listen for routes;
    // route_ports are the other nodes' route ports on loopback.
    std::string cluster_name;
    int cluster_port = 0;
    std::vector<int> route_ports;
    // Appended to the configuration file as it is (TLS, authorization, ...).
    std::string extra_config;
};

class NatsServer {
public:
    explicit NatsServer(NatsServerOptions options = {});
    ~NatsServer();
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;

    // Start and wait until the server accepts TCP connections (10 s at most).
    // After a stop, starts again on the same port with the same store.
    bool start();
    // SIGINT, then SIGKILL after 5 s; always reaps the child.
    void stop();
    // Stop without a graceful shutdown (SIGKILL), as a crash would.
    void kill_hard();
    bool running() const { return pid_ > 0; }
    // Credentials the server requires from its next start on (both empty:
    // none), so that a restart can turn clients with the old ones away.
    void set_credentials(const std::string &user, const std::string &password) {
        options_.user = user;
        options_.password = password;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }  // -1 while stopped; for CPU figures
    std::string url() const;                              // nats://127.0.0.1:PORT
    std::string endpoint(const std::string &name) const;  // url()/name
    const std::string &store_dir() const { return dir_; }
    std::string log_text() const;                         // the server's log, for failure messages

private:
    bool write_config(std::string *path) const;
    bool wait_for_port(int timeout_ms);
    void reap(int signo, int grace_ms);

    NatsServerOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// A started server, or nullptr (nothing left running) when it did not start:
// for a suite's SetUpTestSuite, whose tests then fail on the null server.
NatsServer *start_server_or_null(NatsServerOptions options = {});

// A loopback TCP port that was free a moment ago (for cluster route ports).
int free_loopback_port();

}  // namespace dp_test

#endif  // VANTREL_TEST_NATS_SERVER_H

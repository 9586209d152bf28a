// A NATS cluster of real nats-server processes on loopback, routed to each
// other (core subjects only, no JetStream meta leader to elect): for the
// suites that kill a node under a stream.
#ifndef VANTREL_TEST_LOOPBACK_CLUSTER_H
#define VANTREL_TEST_LOOPBACK_CLUSTER_H

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "nats_server.h"

namespace dp_test {

// Servers a client learnt from its server's INFO; -1 on failure.
inline int discovered_servers(natsConnection *conn) {
    char **urls = nullptr;
    int count = 0;
    if (natsConnection_GetDiscoveredServers(conn, &urls, &count) != NATS_OK) return -1;
    for (int i = 0; i < count; ++i) free(urls[i]);
    free(urls);
    return count;
}

class LoopbackCluster {
public:
    explicit LoopbackCluster(std::string name, int nodes = 3) : name_(std::move(name)), size_(nodes) {}

    bool start() {
        std::vector<int> route_ports(size_);
        for (int &port : route_ports) {
            port = free_loopback_port();
            if (port <= 0) return false;
        }
        for (int i = 0; i < size_; ++i) {
            NatsServerOptions options;
            options.jetstream = false;
            options.cluster_name = name_;
            options.cluster_port = route_ports[i];
            for (int j = 0; j < size_; ++j)
                if (j != i) options.route_ports.push_back(route_ports[j]);
            nodes_.push_back(std::make_unique<NatsServer>(options));
            if (!nodes_.back()->start()) return false;
        }
        return true;
    }

    // Every node routes to all others: a client of each learns the rest.
    bool formed(int64_t timeout_ms) {
        std::vector<natsConnection *> clients;
        bool connected = true;
        for (const auto &node : nodes_) {
            natsConnection *conn = nullptr;
            connected = connected && natsConnection_ConnectTo(&conn, node->url().c_str()) == NATS_OK;
            clients.push_back(conn);
        }
        const auto start = std::chrono::steady_clock::now();
        bool all = false;
        while (connected && !all &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
            all = true;
            for (natsConnection *conn : clients) all = all && discovered_servers(conn) >= size_ - 1;
            if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (natsConnection *conn : clients) natsConnection_Destroy(conn);
        return all;
    }

    int size() const { return size_; }
    NatsServer &node(int i) { return *nodes_[i]; }
    std::string log_text() const {
        std::string text;
        for (const auto &node : nodes_) text += node->log_text() + "\n----\n";
        return text;
    }

private:
    std::string name_;
    int size_;
    std::vector<std::unique_ptr<NatsServer>> nodes_;
};

}  // namespace dp_test

#endif  // VANTREL_TEST_LOOPBACK_CLUSTER_H

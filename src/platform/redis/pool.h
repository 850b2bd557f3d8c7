// The pooled client behind Connect, with its time limits exposed so tests can
// shorten them.
#pragma once

#include <chrono>
#include <memory>

#include "platform/redis/redis.h"

namespace redis {

struct Limits {
    std::chrono::milliseconds dial{5000};  // resolve + connect + TLS handshake + AUTH/SELECT
    std::chrono::milliseconds io{5000};    // writing one command and reading its reply
    int maxConns = 16;                     // connections open at once
    // With Sentinels: listen for +switch-master on one of them (off only in
    // tests that need the client to meet a demoted master).
    bool subscribe = true;
};

// Builds the client without contacting the server; connections are dialled
// on demand. `settings` adds Sentinels, WAIT and the marker key (its
// time-out is not used: `limits` has them).
std::shared_ptr<Client> NewClient(Options opts, Limits limits = {}, const Settings& settings = {});

}  // namespace redis

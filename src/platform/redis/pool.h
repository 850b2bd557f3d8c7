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
};

// Builds the client without contacting the server; connections are dialled
// on demand.
std::shared_ptr<Client> NewClient(Options opts, Limits limits = {});

}  // namespace redis

// Lua scripts: EVALSHA by the script's digest, EVAL when the server does not
// know it yet (NOSCRIPT).
#include <openssl/evp.h>

#include "platform/base/text.h"
#include "platform/redis/redis.h"

namespace redis {

// The digest is taken from `source`, since `src` has already been moved from when the body runs.
Script::Script(std::string src) : source(std::move(src)) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(source.data(), source.size(), md, &len, EVP_sha1(), nullptr);
    sha1 = base::Hex(md, len);
}

Result<Reply> Client::Run(const Script& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
    std::vector<std::string> cmd;
    cmd.reserve(3 + keys.size() + args.size());
    cmd.push_back("EVALSHA");
    cmd.push_back(script.sha1);
    cmd.push_back(std::to_string(keys.size()));
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = durable(cmd);
    // NOSCRIPT means that nothing ran, so a second attempt cannot apply the script twice; other
    // outcomes are returned as they are.
    if (r || !r.error().is(kRedisError) || !r.error().message.starts_with("NOSCRIPT")) return r;
    // Key count, keys and arguments stand in the same places in both commands; only the first two
    // words change.
    cmd[0] = "EVAL";
    cmd[1] = script.source;
    return durable(std::move(cmd));
}

}  // namespace redis

// The typed commands on top of Do, and the wait for replicas after a write.
#include "platform/redis/redis.h"
#include "platform/redis/wire.h"

namespace redis {

using base::Fail;

// Turns Redis error replies, which Do reports as error values, back into replies of type Error, so
// on success out[i] answers cmds[i]. Any other error ends the loop: later commands are not sent
// and the replies gathered so far are dropped, though those commands may already have taken
// effect.
Result<std::vector<Reply>> Client::Pipeline(const std::vector<std::vector<std::string>>& cmds) {
    std::vector<Reply> out;
    for (const auto& c : cmds) {
        auto r = Do(c);
        if (r) out.push_back(std::move(*r));
        else if (r.error().is(kRedisError)) out.push_back(Reply{Reply::Type::Error, r.error().message, 0, {}});
        else return Fail(r.error());
    }
    return out;
}

Result<void> Client::Ping() {
    auto r = Do({"PING"});
    if (!r) return Fail(r.error());
    if (r->type != Reply::Type::Status || r->str != "PONG") return Fail("redis: unexpected reply to PING");
    return {};
}

Result<void> Client::CheckMaster() {
    auto r = Do({"ROLE"});
    if (!r) return Fail(r.error());
    std::string role = wire::RoleOf(*r);
    if (role != "master")
        return Fail(base::Kind(std::string(kUnavailable), "redis: read-only (role " + (role.empty() ? "unknown" : role) + ")",
                               base::Code::Unavailable));
    // ["master", offset, [[host, port, offset], ...]]: the replicas attached.
    const int want = WaitReplicas();
    // A reply with fewer than three elements counts as 0 replicas. With want 0 the check below
    // passes even then, since 0 < 0 is false.
    const auto attached = r->elements.size() > 2 ? static_cast<int>(r->elements[2].elements.size()) : 0;
    if (attached < want)
        return Fail(base::Kind(std::string(kUnavailable),
                               "redis: " + std::to_string(attached) + " of " + std::to_string(want) +
                                   " replicas attached for WAIT",
                               base::Code::Unavailable));
    return {};
}

Result<std::optional<std::string>> Client::Get(std::string_view key) {
    auto r = Do({"GET", std::string(key)});
    if (!r) return Fail(r.error());
    // Nil means the key is missing; an existing empty value comes as Bulk with an empty string, so
    // the two stay distinct.
    if (r->type == Reply::Type::Nil) return std::optional<std::string>{};
    if (r->type != Reply::Type::Bulk) return Fail("redis: unexpected reply to GET");
    return std::optional<std::string>(std::move(r->str));
}

// The expiry is sent with each SET, so exSeconds must be positive: Redis answers zero or less with
// an error.
Result<void> Client::Set(std::string_view key, std::string_view value, std::int64_t exSeconds) {
    auto r = durable({"SET", std::string(key), std::string(value), "EX", std::to_string(exSeconds)});
    if (!r) return Fail(r.error());
    if (r->type != Reply::Type::Status) return Fail("redis: unexpected reply to SET");
    return {};
}

Result<Reply> Client::durable(std::vector<std::string> args) {
    const int replicas = WaitReplicas();
    if (replicas <= 0) return Do(args);
    // On one connection: WAIT counts the replicas that hold this
    // connection's writes so far.
    auto r = Pipeline({std::move(args), {"WAIT", std::to_string(replicas), std::to_string(WaitTimeout().count())}});
    if (!r) return Fail(r.error());
    // Pipeline gives one reply per command in order, so index 0 is the write and index 1 is WAIT.
    Reply& reply = (*r)[0];
    const Reply& wait = (*r)[1];
    // Checked before WAIT, whose count says nothing about a command that was refused. Pipeline
    // leaves error replies as values; this makes them errors again, as Do does.
    if (reply.type == Reply::Type::Error) return Fail(wire::ReplyError(reply.str));
    // With replicas 2 and a WAIT answer of 1 the call fails, yet the master has already applied
    // the write, so a caller that retries runs it a second time.
    if (wait.type != Reply::Type::Integer || wait.integer < replicas)
        return Fail(base::Kind(std::string(kUnavailable),
                               "redis: the write reached " + std::to_string(wait.integer) + " of " +
                                   std::to_string(replicas) + " replicas in time",
                               base::Code::Unavailable));
    return std::move(reply);
}

}  // namespace redis

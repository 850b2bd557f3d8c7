/*
 * Holds the steps of connecting that do not depend on how the I/O is done, as functions without
 * state of their own. A connection tunes its socket, prepares TLS if needed, then sends what
 * SetupCommands lists and passes each reply to CheckSetupReply. Failures leave as text from
 * Describe and TLSError or as errors from ReplyError.
 */
#include "platform/redis/wire.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

#include <cctype>

namespace redis::wire {

std::string Describe(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec == error::eof) return "EOF";
    if (ec == error::timed_out) return "i/o timeout";
    std::string m = ec.message();
    // The system's messages start with a capital: "Connection refused" becomes "connection
    // refused".
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

void TuneSocket(int fd) {
    // Times are in seconds: the first probe goes out after 60 idle seconds, and 6 unanswered ones
    // 10 seconds apart give the peer up after about two minutes.
    int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool PrepareTLS(SSL* h, const std::string& host) {
    // Parsing serves only as a test for an IP literal. SNI carries names, not addresses, so a
    // literal is set for verification alone.
    boost::system::error_code notIP;
    boost::asio::ip::make_address(host, notIP);
    if (notIP) return SSL_set_tlsext_host_name(h, host.c_str()) == 1 && SSL_set1_host(h, host.c_str()) == 1;
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), host.c_str()) == 1;
}

std::string TLSError(const boost::system::error_code& ec, SSL* h) {
    std::string msg = "tls: " + Describe(ec);
    long vr = SSL_get_verify_result(h);
    // The result stays X509_V_OK when the handshake failed for a reason other than the
    // certificate; nothing is added then.
    if (vr != X509_V_OK) msg += ": " + std::string(X509_verify_cert_error_string(vr));
    return msg;
}

std::vector<std::vector<std::string>> SetupCommands(const Options& o, bool requireMaster) {
    std::vector<std::vector<std::string>> out;
    // AUTH comes first because a server that demands it refuses the commands after it. A username
    // without a password sends no AUTH.
    if (!o.password.empty()) {
        std::vector<std::string> auth{"AUTH"};
        if (!o.username.empty()) auth.push_back(o.username);
        auth.push_back(o.password);
        out.push_back(std::move(auth));
    }
    // A new connection starts in database 0, so that one needs no SELECT.
    if (o.db != 0) out.push_back({"SELECT", std::to_string(o.db)});
    if (requireMaster) out.push_back({"ROLE"});
    return out;
}

std::string RoleOf(const Reply& r) {
    if (r.type != Reply::Type::Array || r.elements.empty()) return "";
    const Reply& first = r.elements.front();
    return first.type == Reply::Type::Bulk || first.type == Reply::Type::Status ? first.str : "";
}

Result<void> CheckSetupReply(const std::vector<std::string>& cmd, const Reply& reply, const std::string& where) {
    if (reply.type == Reply::Type::Error) return base::Fail(ReplyError(reply.str));
    // A replica answers ROLE without an error, so the role itself has to be compared. An
    // unreadable reply counts as not being a master.
    if (cmd.front() == "ROLE") {
        std::string role = RoleOf(reply);
        if (role != "master")
            return base::Fail(base::Kind(std::string(kUnavailable),
                                         "redis: " + where + " is not a master (role " +
                                             (role.empty() ? "unknown" : role) + ")",
                                         base::Code::Unavailable));
    }
    return {};
}

base::Error ReplyError(const std::string& text) {
    base::Error e = base::Kind(std::string(kRedisError), text);
    // These replies describe the server's state, not the command. The plain error becomes the
    // cause of the outer one, and both carry the same text, which lets IsReadOnly test the message
    // of either.
    for (std::string_view prefix : {"READONLY", "NOREPLICAS", "MASTERDOWN", "LOADING"}) {
        if (!std::string_view(text).starts_with(prefix)) continue;
        base::Error outer = base::Kind(std::string(kUnavailable), text, base::Code::Unavailable);
        outer.cause = std::make_shared<const base::Error>(std::move(e));
        return outer;
    }
    return e;
}

bool IsReadOnly(const base::Error& e) { return e.is(kRedisError) && e.message.starts_with("READONLY"); }

}  // namespace redis::wire

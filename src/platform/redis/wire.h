// What the blocking and the coroutine connections share: error texts, socket
// options, the commands that set up a fresh connection and the checks of
// their replies, and how an error reply becomes an error value.
#pragma once

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/redis/redis.h"

namespace redis::wire {

// Error texts in the style of the usual socket messages: "connection refused",
// "EOF", "i/o timeout".
std::string Describe(const boost::system::error_code& ec);

// No delay, and keep-alive probes that notice a server which vanished
// without a word while the connection sat idle.
void TuneSocket(int fd);

// Names the host a TLS handshake must find in the certificate (SNI and
// verification for names, verification for IP literals); false when
// OpenSSL refuses it.
bool PrepareTLS(SSL* h, const std::string& host);
// The text of a failed handshake, with OpenSSL's verification result.
std::string TLSError(const boost::system::error_code& ec, SSL* h);

// The commands a fresh connection sends before it is used: AUTH, SELECT,
// and ROLE when the server must be a master.
std::vector<std::vector<std::string>> SetupCommands(const Options& o, bool requireMaster);
// Checks the reply to one of them; a failure breaks the connection.
Result<void> CheckSetupReply(const std::vector<std::string>& cmd, const Reply& reply, const std::string& where);

// An error reply as an error value: kind kRedisError, and kUnavailable
// besides for a server that cannot take the command now.
base::Error ReplyError(const std::string& text);
// True for the replies of a replica refusing a write.
bool IsReadOnly(const base::Error& e);

// The role a ROLE reply names ("master", "slave", "sentinel"), or "".
std::string RoleOf(const Reply& r);

}  // namespace redis::wire

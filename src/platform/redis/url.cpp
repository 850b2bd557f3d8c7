/*
 * Turns a connection URL into Options and lists the strings in which a URL may show its password.
 * ParseURL stops at the first part it cannot accept and fills in the usual host and port where
 * they are absent. URLSecrets searches the raw text itself and uses ParseURL only for one more
 * form of the password, so it also yields results for a URL that ParseURL refuses.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/base/text.h"
#include "platform/redis/redis.h"

namespace redis {

namespace {

using base::Fail;

Result<int> parseDB(std::string_view text) {
    int db = -1;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
    // from_chars stops at the first character that is not a digit, so "3x" is caught by the end
    // pointer; "-1" parses and is caught by the sign check.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || db < 0)
        return Fail("redis: invalid database number: " + std::string(text));
    return db;
}

// The query options: only "db" is known.
Result<void> applyOptions(const boost::urls::url_view& u, Options& o) {
    for (auto param : u.params()) {
        if (param.key != "db") return Fail("redis: unexpected option: " + param.key);
        auto db = parseDB(param.value);
        if (!db) return Fail(db.error());
        // A repeated "db" overwrites the earlier one, so the last wins.
        o.db = *db;
    }
    return {};
}

}  // namespace

std::vector<std::string> URLSecrets(std::string_view url) {
    std::vector<std::string> out;
    if (url.empty()) return out;
    out.emplace_back(url);
    auto add = [&](std::string_view raw) {
        if (raw.empty()) return;
        // Both the raw and the decoded form are kept, as either may turn up in a text.
        out.emplace_back(raw);
        out.push_back(base::PercentDecodeLenient(raw));
    };
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = url.substr(scheme + 3);
        for (auto at : {rest.find('@'), rest.rfind('@')}) {
            if (at == std::string_view::npos) continue;
            std::string_view user = rest.substr(0, at);
            // Cut at the first colon, since a password may contain colons itself.
            if (auto colon = user.find(':'); colon != std::string_view::npos) add(user.substr(colon + 1));
        }
    }
    if (auto o = ParseURL(url); o && !o->password.empty()) out.push_back(o->password);
    return out;
}

Result<Options> ParseURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    // The URL itself is never quoted in errors: it may hold a password.
    if (!parsed) return Fail("redis: invalid URL: " + parsed.error().message());
    boost::urls::url_view u = *parsed;

    std::string scheme(u.scheme());
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "redis" && scheme != "rediss" && scheme != "unix")
        return Fail("redis: invalid URL scheme: " + scheme);

    Options o;
    if (u.has_userinfo()) {
        o.username = u.user();
        if (u.has_password()) o.password = u.password();
    }

    if (scheme == "unix") {
        if (!u.encoded_host().empty()) return Fail("redis: invalid unix socket URL: unexpected host");
        o.network = "unix";
        o.addr = u.path();
        if (o.addr.empty()) return Fail("redis: empty unix socket path");
        if (auto r = applyOptions(u, o); !r) return Fail(r.error());
        return o;
    }

    o.network = "tcp";
    o.tls = scheme == "rediss";
    // u.host() would keep the brackets of an IPv6 literal; o.host holds the bare address, and
    // o.addr gets the brackets back below: "::1" becomes "[::1]:6379".
    if (u.host_type() == boost::urls::host_type::ipv6) o.host = u.host_ipv6_address().to_string();
    else o.host = u.host();
    if (o.host.empty()) o.host = "localhost";

    o.port = u.has_port() ? std::string(u.port()) : "";
    if (o.port.empty()) o.port = "6379";
    int port = 0;
    auto [p, ec] = std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
    if (ec != std::errc() || p != o.port.data() + o.port.size() || port < 1 || port > 65535)
        return Fail("redis: invalid port: " + o.port);

    o.addr = o.host.find(':') != std::string::npos ? "[" + o.host + "]:" + o.port : o.host + ":" + o.port;

    // The path names the database: "", "/" or "/<n>".
    std::string path = u.path();
    if (!path.empty() && path != "/") {
        if (path.find('/', 1) != std::string::npos) return Fail("redis: invalid URL path: " + path);
        auto db = parseDB(std::string_view(path).substr(1));
        if (!db) return Fail(db.error());
        o.db = *db;
    }
    // Runs after the path, so with "/2?db=5" the database is 5.
    if (auto r = applyOptions(u, o); !r) return Fail(r.error());
    return o;
}

}  // namespace redis

// The secrets of a connection string, for masking driver texts.
#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/text.h"
#include "platform/database/database.h"

namespace database {

namespace {

void addForms(std::vector<std::string>& out, std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    std::string decoded = base::PercentDecodeLenient(raw);
    if (decoded != raw) out.push_back(std::move(decoded));
}

// URL form: the password between the first ":" of the user part and the
// "@" that ends it (both the first and the last "@", as a malformed URL may
// be read either way), and every "password=" query value.
void urlPasswords(std::string_view s, std::vector<std::string>& out) {
    auto scheme = s.find("://");
    if (scheme == std::string_view::npos) return;
    std::string_view rest = s.substr(scheme + 3);
    for (auto at : {rest.find('@'), rest.rfind('@')}) {
        if (at == std::string_view::npos) continue;
        std::string_view user = rest.substr(0, at);
        if (auto colon = user.find(':'); colon != std::string_view::npos) addForms(out, user.substr(colon + 1));
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            if (pair.starts_with("password=")) addForms(out, pair.substr(9));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
}

// key=value form: every "password" value, quoted or not, as written and
// with its escapes removed.
void keywordPasswords(std::string_view s, std::vector<std::string>& out) {
    for (auto at = s.find("password"); at != std::string_view::npos; at = s.find("password", at + 1)) {
        std::size_t i = at + 8;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != '=') continue;
        ++i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::string value;
        std::size_t start = i;
        if (i < s.size() && s[i] == '\'') {
            ++start;
            for (++i; i < s.size() && s[i] != '\''; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value.push_back(s[i]);
            }
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value.push_back(s[i++]);
            }
        }
        addForms(out, s.substr(start, i - start));
        addForms(out, value);
    }
}

}  // namespace

std::vector<std::string> ConnectionSecrets(std::string_view connString) {
    std::vector<std::string> out;
    if (connString.empty()) return out;
    out.emplace_back(connString);
    urlPasswords(connString, out);
    keywordPasswords(connString, out);
    // The password as libpq itself reads it, when it can.
    std::string text(connString);
    char* err = nullptr;
    if (PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err)) {
        for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
            if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0')
                out.emplace_back(o->val);
        PQconninfoFree(opts);
    }
    if (err != nullptr) PQfreemem(err);
    return out;
}

}  // namespace database

/*
 * Walks a running server's HTTP routes as a player, an admin and an operator, and records the
 * wanted status, the received status and the body of each request. SeedWalk has to run first with
 * the same lane, because the walk needs its player and admin rows. Ids and a QR token taken from
 * earlier answers go into later paths and bodies, so the order of the calls matters. NormaliseBody
 * is for the caller, who can use it to compare bodies from different walks.
 */
#include "support/route_walk.h"

#include <boost/json.hpp>

#include <functional>
#include <regex>

#include "support/db.h"
#include "support/server.h"

namespace testsupport {

namespace {

// Lanes lie 10 apart and use three ids each, so they never overlap: lane 2 has player 8100020,
// admin 8100021 and operator 8100022.
std::int64_t player(int lane) { return 8'100'000 + 10 * lane; }
std::int64_t admin(int lane) { return player(lane) + 1; }
std::int64_t operatorID(int lane) { return player(lane) + 2; }

// The "id" of an answer's data (0 when there is none).
std::int64_t idOf(const Answer& a) {
    // A failed create gives 0 here instead of throwing, so the walk goes on with paths such as
    // /api/quizzes/0 and the trouble shows up in the recorded statuses.
    auto d = a.Data();
    if (!d.is_object()) return 0;
    const auto* id = d.as_object().if_contains("id");
    return id && id->is_int64() ? id->as_int64() : 0;
}

// The first QR token of a batch answer.
std::string tokenOf(const Answer& a) {
    auto d = a.Data();
    if (!d.is_object()) return {};
    const auto* t = d.as_object().if_contains("tokens");
    // Each test guards the next: as_array and the [0] access are reached only for a non-empty
    // array.
    if (!t || !t->is_array() || t->as_array().empty() || !t->as_array()[0].is_string()) return {};
    return std::string(t->as_array()[0].as_string());
}

}  // namespace

void SeedWalk(const std::string& databaseURL, int lane) {
    // The operator is not seeded, since the walk adds it through the API. The player's 500 stars
    // cover the walk's purchases at 5 each.
    const std::string p = std::to_string(player(lane)), a = std::to_string(admin(lane));
    ExecSQL(databaseURL, "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES (" + p +
                             ", 'walker', 'Walker', 500), (" + a + ", 'boss', 'Boss', 0);"
                             "INSERT INTO admins (telegram_id, role, name) VALUES (" + a + ", 'admin', 'Boss')");
}

std::vector<WalkStep> WalkRoutes(unsigned short port, int lane) {
    const std::int64_t P = player(lane), A = admin(lane), O = operatorID(lane);
    std::vector<WalkStep> out;
    // A status other than `want` does not stop the walk; both are stored for the caller to
    // compare. The answer is returned so that ids can be read from it.
    auto call = [&](const std::string& method, const std::string& path, std::int64_t who, int want,
                    const std::string& body = {}) {
        Answer a = Call(port, method, path, who, body, 60000);
        out.push_back({method + " " + path, want, a.status, a.body});
        return a;
    };
    // The same with an Idempotency-Key: its transaction spans the whole
    // route, whose reads run outside it meanwhile.
    auto callKeyed = [&](const std::string& method, const std::string& path, std::int64_t who, int want,
                         const std::string& key) {
        std::string raw = BuildCall(method, path, who);
        // The first line break ends the request line, so adding 2 puts the new header directly
        // below it, ahead of the other headers.
        raw.insert(raw.find("\r\n") + 2, "Idempotency-Key: " + key + "\r\n");
        HttpClient c(port);
        Answer a = Exchange(c, raw, 60000);
        // The suffix tells these steps from the plain purchases on the same path.
        out.push_back({method + " " + path + " (Idempotency-Key)", want, a.status, a.body});
        return a;
    };
    const std::string lanes = std::to_string(lane);
    call("GET", "/api/auth/me", P, 200);
    call("GET", "/api/me", P, 200);
    call("GET", "/api/me/role", P, 200);
    call("GET", "/api/me/role", A, 200);
    const std::int64_t quiz = idOf(call("POST", "/api/admin/quizzes", A, 201,
                                        R"({"title":"Walk )" + lanes +
                                            R"(","description":"d","reward_stars":10,"has_timer":false,"can_repeat":true})"));
    const std::string q = "/api/admin/quizzes/" + std::to_string(quiz);
    const std::int64_t question =
        idOf(call("POST", q + "/questions", A, 201,
                  R"({"text":"2+2?","type":"single","order_index":0,"options":[{"id":1,"text":"4","is_correct":true},{"id":2,"text":"5","is_correct":false}]})"));
    call("GET", "/api/quizzes", P, 200);
    call("GET", "/api/quizzes/" + std::to_string(quiz), P, 200);
    call("GET", "/api/quizzes/" + std::to_string(quiz), A, 200);
    call("GET", "/api/quizzes/" + std::to_string(quiz) + "/can-repeat", P, 200);
    call("POST", "/api/quizzes/" + std::to_string(quiz) + "/submit", P, 200,
         R"({"answers":[{"question_id":)" + std::to_string(question) + R"(,"option_ids":[1]}]})");
    call("GET", "/api/quizzes/999999999", P, 404);
    const std::int64_t reward = idOf(call(
        "POST", "/api/admin/rewards", A, 201,
        R"({"title":"Walk reward )" + lanes + R"(","price_stars":5,"delivery_type":"digital","stock":10})"));
    const std::string r = "/api/admin/rewards/" + std::to_string(reward);
    call("GET", "/api/rewards", P, 200);
    // Two plain purchases are made because one is delivered later and the other cancelled.
    const std::int64_t bought = idOf(call("POST", "/api/rewards/" + std::to_string(reward) + "/purchase", P, 200));
    const std::int64_t bought2 = idOf(call("POST", "/api/rewards/" + std::to_string(reward) + "/purchase", P, 200));
    // The reward id is new with each created reward, so a later walk on the same lane does not
    // reuse a key: lane 2 with reward 17 gives "walk-2-17".
    const std::string key = "walk-" + lanes + "-" + std::to_string(reward);
    callKeyed("POST", "/api/rewards/" + std::to_string(reward) + "/purchase", P, 200, key);
    callKeyed("POST", "/api/rewards/" + std::to_string(reward) + "/purchase", P, 200, key);  // the first answer again
    call("POST", "/api/rewards/999999999/purchase", P, 500);
    call("GET", "/api/user/transactions", P, 200);
    call("GET", "/api/user/purchases", P, 200);
    call("GET", "/api/admin/purchases", A, 200);
    call("POST", "/api/admin/purchases/" + std::to_string(bought) + "/deliver", A, 200);
    call("POST", "/api/admin/purchases/" + std::to_string(bought2) + "/cancel", A, 200);
    // Repeats the cancel just made, and this time a refusal is wanted.
    call("POST", "/api/admin/purchases/" + std::to_string(bought2) + "/cancel", A, 400);
    call("POST", "/api/admin/users/grant-stars", A, 200,
         R"({"user_id":)" + std::to_string(P) + R"(,"amount":7})");
    // Two codes are requested but only the first is used. It is validated twice below, with 200
    // wanted first and 400 after that.
    const std::string token =
        tokenOf(call("POST", "/api/admin/qrcodes", A, 201, R"({"type":"reward","value":"3","count":2})"));
    call("GET", "/api/admin/qrcodes/" + token + "/image", A, 200);
    call("POST", "/api/qr/validate", P, 200, R"({"payload":")" + token + R"("})");
    call("POST", "/api/qr/validate", P, 400, R"({"payload":")" + token + R"("})");
    call("POST", "/api/admin/operators", A, 201,
         R"({"telegram_id":)" + std::to_string(O) + R"(,"name":"Op"})");
    call("GET", "/api/admin/operators", A, 200);
    // Has to stay between adding and deleting the operator to record the role while it is held.
    call("GET", "/api/me/role", O, 200);
    call("DELETE", "/api/admin/operators/" + std::to_string(O), A, 200);
    call("GET", "/api/admin/analytics", A, 200);
    call("GET", "/api/admin/quizzes", A, 200);
    call("GET", "/api/admin/rewards", A, 200);
    call("GET", "/api/admin/analytics", P, 403);
    call("PUT", "/api/admin/questions/" + std::to_string(question), A, 200,
         R"({"text":"3+3?","type":"single","order_index":0,"options":[{"id":1,"text":"6","is_correct":true},{"id":2,"text":"7","is_correct":false}]})");
    call("PUT", q, A, 200,
         R"({"title":"Walk )" + lanes + R"( again","reward_stars":5,"has_timer":false,"can_repeat":false})");
    call("PUT", r, A, 200,
         R"({"title":"Walk reward )" + lanes + R"( again","price_stars":6,"delivery_type":"digital","stock":3})");
    call("GET", "/api/me", P, 200);
    // Deletions come last because the steps above still use these records; the question goes
    // before its quiz.
    call("DELETE", "/api/admin/questions/" + std::to_string(question), A, 200);
    call("DELETE", q, A, 200);
    call("DELETE", r, A, 200);
    call("GET", "/api/quizzes/" + std::to_string(quiz), P, 404);
    return out;
}

// Replaces values that vary between walks with fixed marks. The result is for comparing as text
// only: "auth_date":123 becomes "auth_date":<auth>, which is no longer JSON. A body with an SVG
// tag anywhere, or the PNG signature at its start, is reduced to one mark as a whole.
std::string NormaliseBody(const std::string& body) {
    static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
    static const std::regex token(R"([0-9A-Za-z_-]{32})");
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the "re" delimiter.
    static const std::regex hash(R"re("(hash|auth_date)":("[^"]*"|\d+))re");
    std::string s = std::regex_replace(body, time, "<time>");
    s = std::regex_replace(s, hash, "\"$1\":<auth>");
    // An image draws its token: only that it is one compares.
    if (s.find("<svg") != std::string::npos || s.starts_with("\x89PNG")) return "<image>";
    // Matches any run of 32 such characters, not just QR tokens: a run of 40 becomes the mark plus
    // its last 8 characters.
    return std::regex_replace(s, token, "<token>");
}

}  // namespace testsupport

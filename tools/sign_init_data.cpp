// sign-init-data: prints Telegram init data signed with a bot token, as a
// Mini App would send it in "X-Telegram-WebApp-Init-Data".
//
//   sign-init-data [--bot-token T] --id N [--first-name X] [--last-name Y]
//                  [--username U] [--language-code L] [--start-param P]
//                  [--auth-date S] [--field key=value ...]
//
// --start-param signs the link's start_param (quiz_12, qr_<token>) as
// Telegram does for a Mini App opened by a t.me link with startapp=.
//
// The token comes from --bot-token, else BOT_TOKEN in the environment, else
// BOT_TOKEN in ./.env. --auth-date defaults to now (seconds since the epoch).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/dotenv/dotenv.h"
#include "app/middleware/sign.h"

namespace {

int usage(const std::string& problem) {
    std::cerr << "sign-init-data: " << problem << "\n"
              << "usage: sign-init-data [--bot-token T] --id N [--first-name X] [--last-name Y] [--username U]\n"
              << "                      [--language-code L] [--start-param P] [--auth-date S] [--field key=value ...]\n";
    return 2;
}

bool parseInt64(std::string_view s, std::int64_t& out) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(std::string(s), &used, 10);
        if (used != s.size()) return false;
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

std::string tokenFromDotenv() {
    std::ifstream f(".env");
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    auto pairs = dotenv::Parse(ss.str());
    if (!pairs) return {};
    std::string token;
    for (const auto& [k, v] : *pairs)
        if (k == "BOT_TOKEN") token = v;  // the later one wins
    return token;
}

}  // namespace

int main(int argc, char** argv) {
    middleware::SignInput in;
    std::string token;
    bool haveToken = false, haveID = false, haveDate = false;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        std::string flag(arg);
        // Both "--flag value" and "--flag=value".
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            flag = std::string(arg.substr(0, eq));
            value = arg.substr(eq + 1);
        } else if (arg == "-h" || arg == "--help") {
            usage("signs init data");
            return 0;
        } else if (!arg.starts_with("--")) {
            return usage("unexpected argument " + flag);
        } else {
            if (i + 1 >= argc) return usage("missing value for " + flag);
            value = argv[++i];
        }

        if (flag == "--bot-token") {
            token = value;
            haveToken = true;
        } else if (flag == "--id") {
            if (!parseInt64(value, in.ID)) return usage("--id needs an integer");
            haveID = true;
        } else if (flag == "--first-name") {
            in.FirstName = std::string(value);
        } else if (flag == "--last-name") {
            in.LastName = std::string(value);
        } else if (flag == "--username") {
            in.Username = std::string(value);
        } else if (flag == "--language-code") {
            in.LanguageCode = std::string(value);
        } else if (flag == "--start-param") {
            in.Extra.emplace_back("start_param", std::string(value));
        } else if (flag == "--auth-date") {
            if (!parseInt64(value, in.AuthDate)) return usage("--auth-date needs an integer");
            haveDate = true;
        } else if (flag == "--field") {
            auto eq = value.find('=');
            if (eq == std::string_view::npos) return usage("--field needs key=value");
            in.Extra.emplace_back(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
        } else {
            return usage("unknown flag " + flag);
        }
    }

    if (!haveToken) {
        if (const char* env = std::getenv("BOT_TOKEN"); env != nullptr && *env != '\0') token = env;
        else token = tokenFromDotenv();
    }
    if (token.empty()) return usage("no bot token (--bot-token, BOT_TOKEN or ./.env)");
    if (!haveID) return usage("--id is required");
    if (!haveDate)
        in.AuthDate = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

    std::cout << middleware::SignInitData(token, in) << "\n";
    return 0;
}

// Requests built from fuzz bytes (method, target, headers, body, init data,
// clock) run through http::App::Test against the route layout of the
// server. Checked for every answer: a valid status; exactly one Date and,
// where the status has a body, one Content-Length equal to the body's size
// (none sent for HEAD); no line break or NUL in any header; frame answers
// with their fixed texts and the path HTML-escaped; the same request with
// the path in capitals or with a trailing slash reaches the same route with
// the same status; NormalizePath and ParseInt64Param keep their rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_app.h"
#include "fuzz_check.h"
#include "platform/http/http.h"

namespace {

http::App& TheApp() {
    static http::App* app = [] {
        auto* a = new http::App();
        fuzzapp::Build(*a);
        return a;
    }();
    return *app;
}

constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",  "CONNECT",
                                         "OPTIONS", "TRACE", "PATCH", "get", "PROPFIND"};
constexpr std::string_view kContentTypes[] = {"application/json", "Application/JSON; charset=utf-8",
                                              "application/vnd.api+json", "text/plain", ""};

bool IsUnderstood(std::string_view m) {
    for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
        if (m == k) return true;
    return false;
}

// For diagnostics: bytes outside printable ASCII as \xNN.
std::string Printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

void CheckNormalize(std::string_view p) {
    std::string n = http::NormalizePath(p);
    FUZZ_CHECK(!n.empty());
    FUZZ_CHECK(http::NormalizePath(n) == n);
    FUZZ_CHECK(n == "/" || n.back() != '/');
    for (char c : n) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(http::NormalizePath(Upper(std::string(p))) == n);
    FUZZ_CHECK(http::NormalizePath(std::string(p) + "/") == n || p.empty());
    auto got = http::ParseInt64Param(p);
    auto want = fuzzapp::RefParam(p);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) FUZZ_CHECK(*got == *want);
}

void CheckResponse(const http::TestRequest& req, const http::TestResponse& res, std::string_view path) {
    FUZZ_CHECK(res.status >= 100 && res.status <= 999);
    int dates = 0, lengths = 0;
    std::string length;
    for (const auto& h : res.headers) {
        for (char c : h.name + h.value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
        FUZZ_CHECK(!h.name.empty());
        if (http::NormalizePath(h.name) == "date") ++dates;
        if (http::NormalizePath(h.name) == "content-length") {
            ++lengths;
            length = h.value;
        }
    }
    FUZZ_CHECK(dates == 1);
    bool bodyless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
    if (bodyless) {
        FUZZ_CHECK(lengths == 0 && res.body.empty());
    } else {
        FUZZ_CHECK(lengths == 1);
        if (req.method == "HEAD") FUZZ_CHECK(res.body.empty());
        else FUZZ_CHECK(length == std::to_string(res.body.size()));
    }
    if (!IsUnderstood(req.method)) {
        FUZZ_CHECK(res.status == 400 && res.body == "Invalid http method");
        return;
    }
    if (res.status == 404 && res.GetHeader("Content-Type") == "text/plain; charset=utf-8" && req.method != "HEAD") {
        FUZZ_CHECK(res.body.rfind("Cannot " + req.method + " ", 0) == 0);
        FUZZ_CHECK(res.body.find_first_of("<>\"'", 7 + req.method.size()) == std::string::npos);
    }
    if (res.status == 405) {
        FUZZ_CHECK(!res.GetHeader("Allow").empty());
        if (req.method != "HEAD") FUZZ_CHECK(res.body == "Method Not Allowed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    http::TestRequest req;

    std::uint8_t m = in.ConsumeIntegral<std::uint8_t>();
    req.method = m < 200 ? std::string(kMethods[m % std::size(kMethods)]) : in.ConsumeRandomLengthString(12);

    // A known path with fuzz text as its parameter, or fuzz text as the whole target.
    std::string param = in.ConsumeRandomLengthString(40);
    std::uint8_t p = in.ConsumeIntegral<std::uint8_t>();
    std::string path;
    if (p < 224) {
        path = std::string(fuzzapp::kPaths[p % std::size(fuzzapp::kPaths)]);
        if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, param);
        else path += param;
    } else {
        path = param;
    }
    CheckNormalize(path);
    CheckNormalize(param);
    std::string query = in.ConsumeBool() ? "?" + in.ConsumeRandomLengthString(16) : "";
    req.target = path + query;

    // Init data: none, signed for caller 1..4, or fuzz text.
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: break;
        case 5: req.headers.push_back({"X-Telegram-WebApp-Init-Data", in.ConsumeRandomLengthString(64)}); break;
        default: {
            int id = in.ConsumeIntegralInRange<int>(1, 4);
            req.headers.push_back({"x-telegram-webapp-init-data", fuzzapp::InitData(id)});
        }
    }
    fuzzapp::ClockAge() = in.ConsumeIntegralInRange<std::int64_t>(-10, 400);
    if (in.ConsumeBool()) req.headers.push_back({"Origin", "https://example.org"});
    if (in.ConsumeBool()) req.headers.push_back({"Access-Control-Request-Method", "POST"});
    std::uint8_t ct = in.ConsumeIntegral<std::uint8_t>();
    if (ct < 200) req.headers.push_back({"Content-Type", std::string(kContentTypes[ct % std::size(kContentTypes)])});
    else req.headers.push_back({"Content-Type", in.ConsumeRandomLengthString(24)});
    for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        req.headers.push_back({in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(32)});
    req.body = in.ConsumeRemainingBytesAsString();

    http::App& app = TheApp();
    http::TestResponse res = app.Test(req);
    CheckResponse(req, res, path);

    // Letter case and trailing slashes of the path do not change the outcome.
    for (std::string variant : {Upper(path), path + "/"}) {
        // A slash that turns "x:/" into "x://" makes an absolute-form target
        // naming "/": another resource, not a variant of this one.
        if (variant.find("://") != path.find("://")) continue;
        http::TestRequest again = req;
        again.target = variant + query;
        http::TestResponse r2 = app.Test(again);
        CheckResponse(again, r2, variant);
        if (r2.status != res.status || r2.GetHeader("X-Route") != res.GetHeader("X-Route")) {
            std::fprintf(stderr, "target %s: %d %s\nvariant %s: %d %s\n", Printable(req.target).c_str(), res.status,
                         res.GetHeader("X-Route").c_str(), Printable(again.target).c_str(), r2.status,
                         r2.GetHeader("X-Route").c_str());
            FUZZ_CHECK(false);
        }
    }
    return 0;
}

// The request context: what a request carries and what its answer holds.
#include "platform/http/frame.h"

namespace http {

namespace {

// Header values must not smuggle line breaks into the response.
std::string CleanHeaderValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char ch : v)
        if (ch != '\r' && ch != '\n' && ch != '\0') out.push_back(ch);
    return out;
}

}  // namespace

std::string_view Ctx::Get(std::string_view name) const {
    for (const auto& h : reqHeaders_)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

bool Ctx::HasHeader(std::string_view name) const {
    for (const auto& h : reqHeaders_)
        if (EqualFold(h.name, name)) return true;
    return false;
}

std::string_view Ctx::Params(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (EqualFold(k, name)) return v;
    return {};
}

bool Ctx::IsJSONContentType(std::string_view ct) {
    if (auto semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
    while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
    if (ct.size() < 4) return false;
    return EqualFold(ct.substr(ct.size() - 4), "json");
}

const std::any* Ctx::Locals(std::string_view key) const {
    for (const auto& [k, v] : locals_)
        if (k == key) return &v;
    return nullptr;
}

void Ctx::SetLocals(std::string key, std::any value) {
    for (auto& [k, v] : locals_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    locals_.emplace_back(std::move(key), std::move(value));
}

void Ctx::Set(std::string_view name, std::string_view value) {
    std::string clean = CleanHeaderValue(value);
    bool placed = false;
    for (auto it = resHeaders_.begin(); it != resHeaders_.end();) {
        if (EqualFold(it->name, name)) {
            if (!placed) {
                it->value = clean;
                placed = true;
                ++it;
            } else {
                it = resHeaders_.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) resHeaders_.push_back({CleanHeaderValue(name), std::move(clean)});
}

void Ctx::Append(std::string_view name, std::string_view value) {
    resHeaders_.push_back({CleanHeaderValue(name), CleanHeaderValue(value)});
}

void Ctx::Vary(std::string_view value) {
    for (auto& h : resHeaders_) {
        if (!EqualFold(h.name, "Vary")) continue;
        // Already listed?
        std::string_view rest = h.value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (EqualFold(item, value)) return;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!h.value.empty()) h.value += ", ";
        h.value += CleanHeaderValue(value);
        return;
    }
    resHeaders_.push_back({"Vary", CleanHeaderValue(value)});
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
    for (const auto& h : resHeaders_)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

void Ctx::Send(std::string body, std::string_view contentType) {
    resBody_ = std::move(body);
    pieces_ = nullptr;
    Set("Content-Type", contentType);
}

void Ctx::SendPieces(PieceSource pieces, std::string_view contentType) {
    resBody_.clear();
    pieces_ = std::move(pieces);
    Set("Content-Type", contentType);
}

}  // namespace http

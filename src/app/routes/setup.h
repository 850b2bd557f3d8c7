// Lays out the route groups under /api, attaches the request logger, the
// CORS layer, the authentication middleware and the two role gates, and
// registers every route on its handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/http.h"

namespace handlers {
class QuizHandler;
class QuestionHandler;
class RewardHandler;
class UserHandler;
class AdminHandler;
class QRHandler;
class AuthHandler;
class LedgerHandler;
}  // namespace handlers
namespace middleware {
class Idempotency;
}
namespace service {
class AdminService;
class UserService;
}  // namespace service

namespace routes {

// Where GET / sends a browser (302): the players' app.
inline constexpr const char* kHomePage = "/app/";

// `initDataMaxAge`: init data older than this is refused by both
// authentication instances.
void Setup(http::App& app, std::shared_ptr<handlers::QuizHandler> quizHandler,
           std::shared_ptr<handlers::QuestionHandler> questionHandler,
           std::shared_ptr<handlers::RewardHandler> rewardHandler, std::shared_ptr<handlers::UserHandler> userHandler,
           std::shared_ptr<handlers::AdminHandler> adminHandler, std::shared_ptr<handlers::QRHandler> qrHandler,
           std::shared_ptr<handlers::LedgerHandler> ledgerHandler, std::shared_ptr<handlers::AuthHandler> authHandler,
           std::shared_ptr<service::AdminService> adminService, const std::string& botToken,
           std::chrono::seconds initDataMaxAge = std::chrono::seconds(300),
           std::shared_ptr<service::UserService> autoCreateUsers = nullptr,
           std::shared_ptr<middleware::Idempotency> idempotency = nullptr);
// `autoCreateUsers`: when set, the first authenticated request of a Telegram
// account without a users row creates it through this service.
// `idempotency`: when set, the POSTs that move stars honour an
// Idempotency-Key header through it.

}  // namespace routes

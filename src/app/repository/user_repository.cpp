#include "app/repository/user_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

constexpr std::string_view kSelectUserByID =
    "SELECT telegram_id, username, first_name, last_name, stars_balance, created_at FROM users WHERE telegram_id = $1";

// The database adds the delta itself, so concurrent changes never lose one another.
constexpr std::string_view kAddStarsBalance =
    "UPDATE users SET stars_balance = stars_balance + $1 WHERE telegram_id = $2";

// A row that exists already (made by the other component, or by a
// concurrent request) is left as it is.
constexpr std::string_view kInsertUserIfMissing =
    "INSERT INTO users (telegram_id, username, first_name, last_name, stars_balance) VALUES ($1, $2, $3, $4, 0) "
    "ON CONFLICT (telegram_id) DO NOTHING";

class postgresUserRepository final : public UserRepository {
public:
    explicit postgresUserRepository(DB db) : db(std::move(db)) {}

    core::Result<models::User> GetByID(const core::Context& ctx, std::int64_t telegramID) override {
        models::User u;
        TRY(db->QueryRow(ctx, kSelectUserByID, telegramID).ScanRecord(u));
        return u;
    }

    core::Result<std::int64_t> UpdateStarsBalance(const core::Context& ctx, std::int64_t userID,
                                                  std::int64_t amount) override {
        return getQuerier(ctx, *db).Exec(ctx, kAddStarsBalance, amount, userID);
    }

    DB GetDB() override { return db; }

    core::Result<void> CreateIfMissing(const core::Context& ctx, const models::User& user) override {
        TRY(db->Exec(ctx, kInsertUserIfMissing, user.TelegramID, user.Username, user.FirstName, user.LastName));
        return {};
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<UserRepository> NewUserRepository(DB db) {
    return std::make_shared<postgresUserRepository>(std::move(db));
}

}  // namespace repository

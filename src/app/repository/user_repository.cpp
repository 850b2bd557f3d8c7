#include "app/repository/user_repository.h"

#include "app/repository/ledger_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

constexpr std::string_view kSelectUserByID =
    "SELECT telegram_id, username, first_name, last_name, stars_balance, created_at FROM users WHERE telegram_id = $1";

// A row that exists already (made by the other component, or by a
// concurrent request) is left as it is.
constexpr std::string_view kInsertUserIfMissing =
    "INSERT INTO users (telegram_id, username, first_name, last_name, stars_balance) VALUES ($1, $2, $3, $4, 0) "
    "ON CONFLICT (telegram_id) DO NOTHING";

class postgresUserRepository final : public UserRepository {
public:
    explicit postgresUserRepository(DB db) : db(std::move(db)) {}

    base::Result<models::User> GetByID(const base::Context& ctx, std::int64_t telegramID) override {
        models::User u;
        TRY(db->QueryRow(ctx, kSelectUserByID, telegramID).ScanRecord(u));
        return u;
    }

    // The database adds the delta itself, so concurrent changes never lose one another.
    base::Result<std::int64_t> UpdateStarsBalance(const base::Context& ctx, std::int64_t userID, std::int64_t amount,
                                                  const models::StarsChange& change) override {
        return ApplyStarsChange(getQuerier(ctx, *db), ctx, userID, amount, change);
    }

    DB GetDB() override { return db; }

    base::Result<void> CreateIfMissing(const base::Context& ctx, const models::User& user) override {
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

/*
 * Keeps staff records in the admins table and answers which role a Telegram id has. Each method
 * sends one of the SQL constants with bound parameters through the DB handle and turns the outcome
 * into a Result. Lookups of one id treat a missing row as an ordinary answer: GetByTelegramID
 * gives an empty optional and GetUserRole gives the plain user role. Other database errors go back
 * to the caller.
 */
#include "app/repository/admin_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

// Names the same columns as kSelectAdmins, since both results are read into models::Admin; change
// the two lists together.
constexpr std::string_view kSelectAdminByTelegramID =
    "SELECT telegram_id, role, name, added_by, added_at FROM admins WHERE telegram_id = $1";

constexpr std::string_view kInsertAdmin =
    "INSERT INTO admins (telegram_id, role, name, added_by) VALUES ($1, $2, $3, $4) RETURNING added_at";

constexpr std::string_view kDeleteAdmin = "DELETE FROM admins WHERE telegram_id = $1";

constexpr std::string_view kUpdateRole = "UPDATE admins SET role = $2 WHERE telegram_id = $1";

// telegram_id breaks ties between rows with an equal added_at, so the order is the same on each
// read.
constexpr std::string_view kSelectAdmins =
    "SELECT telegram_id, role, name, added_by, added_at FROM admins ORDER BY added_at, telegram_id";

constexpr std::string_view kSelectRole = "SELECT role FROM admins WHERE telegram_id = $1";

// Every statement runs on the pool; none joins a transaction in the context.
class adminRepository final : public AdminRepository {
public:
    explicit adminRepository(DB db) : db(std::move(db)) {}

    base::Result<std::optional<models::Admin>> GetByTelegramID(const base::Context& ctx,
                                                               std::int64_t telegramID) override {
        models::Admin a;
        auto r = db->QueryRow(ctx, kSelectAdminByTelegramID, telegramID).ScanRecord(a);
        if (!r) {
            if (base::IsNoRows(r.error())) return std::optional<models::Admin>();
            return base::Fail(std::move(r.error()));
        }
        return std::optional<models::Admin>(std::move(a));
    }

    // The INSERT leaves added_at to the database, and RETURNING brings the value back in the same
    // round trip. Only that field of admin is written here.
    base::Result<void> Create(const base::Context& ctx, models::Admin& admin) override {
        return db->QueryRow(ctx, kInsertAdmin, admin.TelegramID, admin.Role, admin.Name, admin.AddedBy)
            .Scan(admin.AddedAt);
    }

    base::Result<void> SetRole(const base::Context& ctx, std::int64_t telegramID, const std::string& role) override {
        auto r = db->Exec(ctx, kUpdateRole, telegramID, role);
        if (!r) return base::Fail(std::move(r.error()));
        return {};
    }

    base::Result<void> Delete(const base::Context& ctx, std::int64_t telegramID) override {
        // The affected row count is dropped, so deleting an id that has no row also succeeds.
        TRY(db->Exec(ctx, kDeleteAdmin, telegramID));
        return {};
    }

    base::Result<std::vector<models::Admin>> GetAll(const base::Context& ctx) override {
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectAdmins));
        return rows.All<models::Admin>();
    }

    base::Result<types::UserRole> GetUserRole(const base::Context& ctx, std::int64_t telegramID) override {
        std::string role;
        auto r = db->QueryRow(ctx, kSelectRole, telegramID).Scan(role);
        if (!r) {
            // Only a missing row becomes a plain user; a failed query stays an error, so callers
            // can tell "not staff" from "could not find out".
            if (base::IsNoRows(r.error())) return types::UserRole(types::RoleUser);
            return base::Fail(std::move(r.error()));
        }
        // Only the two staff roles, letter case included, grant anything.
        if (role == types::RoleAdmin) return types::UserRole(types::RoleAdmin);
        if (role == types::RoleOperator) return types::UserRole(types::RoleOperator);
        return types::UserRole(types::RoleUser);
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<AdminRepository> NewAdminRepository(DB db) { return std::make_shared<adminRepository>(std::move(db)); }

}  // namespace repository

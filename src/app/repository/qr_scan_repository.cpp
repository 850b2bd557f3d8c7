/*
 * Stores one scan per call with a single INSERT and hands the same record back, completed with the
 * id and time the database assigned.
 */
#include "app/repository/qr_scan_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

constexpr std::string_view kInsertQRScan =
    "INSERT INTO qr_scans (user_id, type, value, source) VALUES ($1, $2, $3, $4) RETURNING id, scanned_at";

class postgresQRScanRepository final : public QRScanRepository {
public:
    explicit postgresQRScanRepository(DB db) : db(std::move(db)) {}

    base::Result<models::QRScan> Create(const base::Context& ctx, models::QRScan scan) override {
        // The querier comes from the context, so inside a transaction the scan row disappears
        // again if the caller rolls back.
        TRY(getQuerier(ctx, *db)
                .QueryRow(ctx, kInsertQRScan, scan.UserID, scan.Type, scan.Value, scan.Source)
                .Scan(scan.ID, scan.ScannedAt));
        return scan;
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<QRScanRepository> NewQRScanRepository(DB db) {
    return std::make_shared<postgresQRScanRepository>(std::move(db));
}

}  // namespace repository

#include "platform/database/transaction.h"

#include <exception>

namespace database::detail {

namespace {

const std::vector<Param> kNone;

class ChannelTx final : public Tx {
public:
    ChannelTx(std::unique_ptr<Channel> ch, std::shared_ptr<Figures> figures, Budget::Slot ticket)
        : ch_(std::move(ch)), figures_(std::move(figures)), ticket_(std::move(ticket)) {}
    ~ChannelTx() override { (void)Rollback({}); }

    Result<Rows> QueryParams(const base::Context&, std::string_view sql, const std::vector<Param>& params) override {
        if (!ch_) return base::Fail("tx is closed");
        if (begun_) return figures_->counted(RunOne(*ch_, sql, params));
        // BEGIN goes out with the first statement, which runs only if BEGIN
        // succeeded: one round trip less for every transaction.
        auto r = ch_->Run({{"BEGIN", &kNone, /*chained=*/true}, {sql, &params}});
        begun_ = true;
        if (r[0].error) {
            // Nothing ran: the transaction ends here, its connection closed.
            auto err = std::move(*r[0].error);
            end(false);
            figures_->errors.Add();
            return base::Fail(std::move(err));
        }
        r.erase(r.begin());
        return figures_->counted(Single(std::move(r)));
    }

    Result<void> Commit(const base::Context&) override {
        if (!ch_) return {};
        if (!begun_) {
            // Nothing was sent: there is nothing to commit.
            end(true);
            return {};
        }
        auto r = ch_->Run({{"COMMIT", &kNone}});
        Result<void> out;
        if (r[0].error) out = base::Fail(std::move(*r[0].error));
        // PostgreSQL answers COMMIT in a failed transaction with a rollback.
        else if (r[0].tag == "ROLLBACK") out = base::Fail("commit unexpectedly resulted in rollback");
        end(!r[0].error);
        return figures_->counted(std::move(out));
    }

    Result<void> Rollback(const base::Context&) override {
        if (!ch_) return {};
        Result<void> out;
        if (!begun_ && ch_->Sound()) {
            end(true);  // nothing was sent
            return out;
        }
        if (!ch_->Sound() || std::uncaught_exceptions() > 0 || !ch_->CanWait()) {
            out = base::Fail(PgError("conn closed"));
        } else {
            auto r = ch_->Run({{"ROLLBACK", &kNone}});
            if (r[0].error) out = base::Fail(std::move(*r[0].error));
        }
        end(out.has_value());
        return out;
    }

private:
    void end(bool clean) {
        auto ch = std::move(ch_);
        ch->Release(clean);
        ticket_.Release();
    }
    std::unique_ptr<Channel> ch_;
    std::shared_ptr<Figures> figures_;
    Budget::Slot ticket_;
    bool begun_ = false;  // BEGIN has been sent (with the first statement)
};

}  // namespace

Result<Rows> RunOne(Channel& ch, std::string_view sql, const std::vector<Param>& params) {
    return Single(ch.Run({{sql, &params}}));
}

Result<std::shared_ptr<Tx>> BeginOn(std::unique_ptr<Channel> ch, std::shared_ptr<Figures> figures,
                                    Budget::Slot ticket) {
    if (!ch->Sound()) {
        ch->Release(false);
        figures->errors.Add();
        return base::Fail(PgError("conn closed"));
    }
    return std::shared_ptr<Tx>(std::make_shared<ChannelTx>(std::move(ch), std::move(figures), std::move(ticket)));
}

}  // namespace database::detail

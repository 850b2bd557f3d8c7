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
        return figures_->counted(RunOne(*ch_, sql, params));
    }

    Result<void> Commit(const base::Context&) override {
        if (!ch_) return {};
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
};

}  // namespace

Result<Rows> RunOne(Channel& ch, std::string_view sql, const std::vector<Param>& params) {
    return Single(ch.Run({{sql, &params}}));
}

Result<std::shared_ptr<Tx>> BeginOn(std::unique_ptr<Channel> ch, std::shared_ptr<Figures> figures,
                                    Budget::Slot ticket) {
    auto r = ch->Run({{"BEGIN", &kNone}});
    if (r[0].error) {
        ch->Release(false);
        figures->errors.Add();
        return base::Fail(std::move(*r[0].error));
    }
    return std::shared_ptr<Tx>(std::make_shared<ChannelTx>(std::move(ch), std::move(figures), std::move(ticket)));
}

}  // namespace database::detail

-- The stars ledger, and issued and redeemed QR codes kept in PostgreSQL.
-- Written so that it also runs on a database whose tables already exist
-- (one made from a db/schema.sql that has them).

-- One row per change of a balance, written in the statement that changes
-- it: the signed amount, the balance after it, the kind and what it refers
-- to. A user's rows sum to the balance.
CREATE TABLE IF NOT EXISTS stars_ledger (
    id            BIGSERIAL PRIMARY KEY,
    user_id       BIGINT NOT NULL,
    amount        BIGINT NOT NULL,
    balance_after BIGINT NOT NULL,
    kind          TEXT NOT NULL
        CONSTRAINT stars_ledger_kind_check
        CHECK (kind IN ('opening', 'quiz_reward', 'purchase', 'refund', 'qr_reward', 'grant')),
    attempt_id    INTEGER,
    purchase_id   INTEGER,
    token         TEXT,
    granted_by    BIGINT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS stars_ledger_user_idx ON stars_ledger (user_id, id DESC);

-- A users row made elsewhere with stars opens its ledger with them.
CREATE OR REPLACE FUNCTION stars_ledger_open() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.stars_balance <> 0 THEN
        INSERT INTO stars_ledger (user_id, amount, balance_after, kind)
        VALUES (NEW.telegram_id, NEW.stars_balance, NEW.stars_balance, 'opening');
    END IF;
    RETURN NEW;
END
$$;
CREATE OR REPLACE TRIGGER users_open_stars_ledger AFTER INSERT ON users
    FOR EACH ROW EXECUTE FUNCTION stars_ledger_open();

-- Balances that predate the ledger (or any part of one it does not explain)
-- become an opening entry.
INSERT INTO stars_ledger (user_id, amount, balance_after, kind)
SELECT u.telegram_id, u.stars_balance - coalesce(l.total, 0), u.stars_balance, 'opening'
FROM users u
LEFT JOIN (SELECT user_id, sum(amount) AS total FROM stars_ledger GROUP BY user_id) l ON l.user_id = u.telegram_id
WHERE u.stars_balance <> coalesce(l.total, 0);

-- A batch of QR codes as staff issued it.
CREATE TABLE IF NOT EXISTS qr_batches (
    id        BIGSERIAL PRIMARY KEY,
    type      TEXT NOT NULL,
    value     TEXT NOT NULL,
    issued_by BIGINT,
    issued_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS qr_batches_issued_idx ON qr_batches (issued_at DESC, id DESC);

-- Every code issued, recorded before it is stored in Redis.
CREATE TABLE IF NOT EXISTS qr_codes (
    token     TEXT PRIMARY KEY,
    batch_id  BIGINT NOT NULL REFERENCES qr_batches (id),
    position  INTEGER NOT NULL,
    issued_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS qr_codes_batch_idx ON qr_codes (batch_id, position);

-- One row per redeemed code, written in the transaction that acts on it:
-- a token is paid out at most once, whatever Redis holds.
CREATE TABLE IF NOT EXISTS qr_redemptions (
    token       TEXT PRIMARY KEY,
    user_id     BIGINT NOT NULL,
    redeemed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

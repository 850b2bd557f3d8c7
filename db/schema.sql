-- The schema the server expects, whole: what the migrations of
-- db/migrations build, in one file (a test keeps the two alike). Safe to
-- run again on an existing database; `server migrate` is the way to bring
-- one forward and records what it applied.
-- Rows of users are created by another component of the deployment.

CREATE TABLE IF NOT EXISTS users (
    telegram_id   BIGINT PRIMARY KEY,
    username      TEXT,
    first_name    TEXT,
    last_name     TEXT,
    stars_balance INTEGER NOT NULL DEFAULT 0,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS admins (
    telegram_id BIGINT PRIMARY KEY,
    role        TEXT NOT NULL,
    name        TEXT,
    added_by    BIGINT,
    added_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS quizzes (
    id                    SERIAL PRIMARY KEY,
    title                 TEXT NOT NULL,
    description           TEXT,
    image_url             TEXT,
    reward_stars          INTEGER NOT NULL,
    has_timer             BOOLEAN NOT NULL,
    timer_per_question    INTEGER,
    can_repeat            BOOLEAN NOT NULL,
    repeat_cooldown_hours INTEGER,
    is_active             BOOLEAN NOT NULL DEFAULT true,
    created_by            BIGINT,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS quizzes_active_created_idx ON quizzes (created_at DESC) WHERE is_active;

-- Questions reference their quiz; the server deletes a quiz's questions itself
-- before the quiz, so the key never blocks a deletion.
CREATE TABLE IF NOT EXISTS questions (
    id          SERIAL PRIMARY KEY,
    quiz_id     INTEGER NOT NULL REFERENCES quizzes (id),
    text        TEXT NOT NULL,
    type        TEXT NOT NULL,
    options     JSONB,
    order_index INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS questions_quiz_order_idx ON questions (quiz_id, order_index);

-- Attempts, purchases and scans keep no foreign keys: quizzes and rewards are
-- deleted without touching them.
CREATE TABLE IF NOT EXISTS quiz_attempts (
    id           SERIAL PRIMARY KEY,
    user_id      BIGINT NOT NULL,
    quiz_id      INTEGER NOT NULL,
    score        INTEGER NOT NULL,
    stars_earned INTEGER NOT NULL,
    completed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    answers      JSONB
);
CREATE INDEX IF NOT EXISTS quiz_attempts_user_completed_idx ON quiz_attempts (user_id, completed_at DESC);
CREATE INDEX IF NOT EXISTS quiz_attempts_user_quiz_completed_idx
    ON quiz_attempts (user_id, quiz_id, completed_at DESC);

CREATE TABLE IF NOT EXISTS rewards (
    id            SERIAL PRIMARY KEY,
    title         TEXT NOT NULL,
    description   TEXT,
    image_url     TEXT,
    price_stars   INTEGER NOT NULL,
    delivery_type TEXT NOT NULL,
    instructions  TEXT,
    stock         INTEGER NOT NULL,
    is_active     BOOLEAN NOT NULL DEFAULT true,
    created_by    BIGINT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS rewards_active_price_idx ON rewards (price_stars) WHERE is_active;

CREATE TABLE IF NOT EXISTS purchases (
    id           SERIAL PRIMARY KEY,
    user_id      BIGINT NOT NULL,
    reward_id    INTEGER NOT NULL,
    stars_spent  INTEGER NOT NULL,
    purchased_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    status       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS purchases_user_purchased_idx ON purchases (user_id, purchased_at DESC);
-- The staff queue: newest first, all or of one status.
CREATE INDEX IF NOT EXISTS purchases_purchased_idx ON purchases (purchased_at DESC);
CREATE INDEX IF NOT EXISTS purchases_status_purchased_idx ON purchases (status, purchased_at DESC);

CREATE TABLE IF NOT EXISTS qr_scans (
    id         SERIAL PRIMARY KEY,
    user_id    BIGINT NOT NULL,
    type       TEXT NOT NULL,
    value      TEXT,
    scanned_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    source     TEXT NOT NULL
);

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

-- The first answers of requests sent with an Idempotency-Key (the POSTs
-- that move stars), kept for a day: a replay gets the stored answer.
CREATE TABLE IF NOT EXISTS idempotency_keys (
    user_id      BIGINT NOT NULL,
    route        TEXT NOT NULL,
    key          TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    status       INTEGER NOT NULL,
    body         TEXT NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, route, key)
);
CREATE INDEX IF NOT EXISTS idempotency_keys_created_idx ON idempotency_keys (created_at);

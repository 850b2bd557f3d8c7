-- The schema the server expects. Safe to run again on an existing database.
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
